// The calibration dialogues with scripted answers and mouse clicks.
#include "calibration/calibrate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "calibration/gauss_fit.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::click;
using testing::Harness;
using testing::ScriptedEvent;

// 500 pixels; in every channel a zeroth-order peak at 100 and absorption
// lines at 200, 350 and 400 on a flat continuum.
SpectrumTable synthetic(int columns) {
  // Peak and lines are Gaussians with sigma 2 and 3 pixels, and the continuum is 1000 times the
  // channel number. In channel 2 the bottom of the line at 200 is 2000 - 400 = 1600, the peak
  // being too far away to matter.
  SpectrumTable t = SpectrumTable::Zero(500, columns);
  for (int i = 0; i < 500; ++i) {
    t(i, 0) = i;
    for (int c = 1; c < std::min(columns, 4); ++c) {
      double v = 1000 * c + 5000 * std::exp(-std::pow(i - 100.0, 2) / 8);
      for (double line : {200.0, 350.0, 400.0}) v -= 400 * std::exp(-std::pow(i - line, 2) / 18);
      t(i, c) = v;
    }
    for (int c = 4; c < columns; ++c) t(i, c) = 7;  // a further channel
  }
  return t;
}

// The zeroth-order prompt for channel 1; tests that measure another channel spell the prompt out
// or cut this text before "Channel".
const std::string kZeroth =
    "\nSelect region with 0th order spectra:\nChannel 1\nLeft click - left border\nRight click - right border\n";
std::string known(int c) {
  return "\nSelect region with known spectral line:\nChannel " + std::to_string(c) +
         "\nLeft click - left border\nRight click - right border\n";
}

// Scripts for the windows in the order they open: the input data, then per
// measured line a region (borders around `at`) and its fit.
struct Windows {
  std::deque<std::vector<ScriptedEvent>> list{{}};  // "Input data": closed at once
  Windows& line(double at) {
    // Button 1 sets the left border and button 3 the right one, so a line at 100 is fitted between
    // 85 and 115. The nearest features, at 350 and 400, are 50 pixels apart, so a region holds one
    // of them.
    list.push_back(click(1, at - 15) + click(3, at + 15));
    list.push_back({});  // the fit
    return *this;
  }
  // One more window that gets no clicks. In place of a region it abandons the measurement; after
  // the last line it serves for the plot of the calibration polynomial.
  Windows& closed() {
    list.push_back({});
    return *this;
  }
};

// Sets up a session with the synthetic spectrum already loaded. Answers and window scripts are
// consumed separately, so each must be complete and in the order the dialogue asks for it.
struct Calibration : ::testing::Test {
  Harness h;
  void start(int columns, const std::string& answers, const Windows& w) {
    h.s.ws.dat0 = synthetic(columns);
    h.input(answers);
    h.plots.scripts = w.list;
  }
};

TEST_F(Calibration, Mode1ZerothOrderAndTypedResolution) {
  start(2, "y\n2\n", Windows().line(100));
  calibrate(h.s, 1, true);
  EXPECT_EQ(h.output(), kZeroth + "Is fitted profile good? (y/n) Peak possition: 100.0\n"
                                  "Spectral resolution (A/px): Calibrated\n");
  const auto& dat = h.s.ws.dat;
  EXPECT_EQ(h.s.ws.res, 2.0);
  // The zeroth order marks wavelength 0, so a pixel maps to (pixel - 100) * 2: pixel 150 gives 100
  // and pixel 0 gives -200.
  EXPECT_NEAR(dat(150, 0), 100, 1e-6);
  EXPECT_NEAR(dat(0, 0), -200, 1e-6);
  EXPECT_EQ(dat(0, 1), h.s.ws.dat0(0, 1));
  // The windows: input data, the region of channel 1, the fit.
  ASSERT_EQ(h.plots.windows.size(), 3u);
  EXPECT_EQ(h.plots.windows[0].title, "Input data");
  EXPECT_EQ(h.plots.windows[1].title, "Select region with 0th order spectra for channel 1");
  EXPECT_EQ(h.plots.windows[2].drawings[0].x.size(), 29u);  // samples strictly between 85 and 115
}

TEST_F(Calibration, NegativeResolutionReversesTheTable) {
  start(2, "y\n-2\n", Windows().line(100));
  calibrate(h.s, 1, true);
  const auto& dat = h.s.ws.dat;
  // The sign survives only in the row order. Pixel 499 maps to (499 - 100) * -2 = -798, the
  // smallest wavelength, so whole rows are turned round, intensities included, and wavelengths
  // rise again.
  EXPECT_EQ(h.s.ws.res, 2.0);
  EXPECT_NEAR(dat(0, 0), 100 * 2 - 499 * 2, 1e-6);  // pixel 499 comes first
  EXPECT_LT(dat(0, 0), dat(499, 0));
  EXPECT_EQ(dat(0, 1), h.s.ws.dat0(499, 1));
}

TEST_F(Calibration, Mode2ZerothOrderAndAKnownLine) {
  start(2, "y\ny\n500\n", Windows().line(100).line(350));
  calibrate(h.s, 2, true);
  EXPECT_EQ(h.output(), kZeroth + "Is fitted profile good? (y/n) Peak possition: 100.0\n" + known(1) +
                            "Is fitted profile good? (y/n) Peak possition: 350.0\n"
                            "Wavelength of line (A): Spectral resolution (A/px): 2.0\nCalibrated\n");
  // Wavelength 0 at pixel 100 and 500 at pixel 350 give 500 / 250 = 2 A/px.
  EXPECT_NEAR(h.s.ws.res, 2.0, 1e-9);
  EXPECT_NEAR(h.s.ws.dat(350, 0), 500, 1e-6);
}

TEST_F(Calibration, Mode3TwoKnownLinesEitherWayRound) {
  start(2, "y\n300\ny\n700\n", Windows().line(200).line(400));
  calibrate(h.s, 2, false);
  // (700 - 300) / (400 - 200) = 2 A/px, and pixel 300 lies 100 pixels past the first line: 300 +
  // 200 = 500.
  EXPECT_NEAR(h.s.ws.res, 2.0, 1e-9);
  EXPECT_NEAR(h.s.ws.dat(300, 0), 500, 1e-6);

  // The second line left of the first, at a longer wavelength: the
  // resolution is negative, printed without its sign, the table reversed.
  Harness r;
  r.s.ws.dat0 = synthetic(2);
  r.input("y\n700\ny\n900\n");
  r.plots.scripts = Windows().line(400).line(200).list;
  calibrate(r.s, 2, false);
  EXPECT_NE(r.output().find("Spectral resolution (A/px): 1.0\n"), std::string::npos);
  EXPECT_NEAR(r.s.ws.res, 1.0, 1e-9);
  // The slope is (900 - 700) / (200 - 400) = -1. Row 0 therefore holds pixel 499 at 700 - 99 =
  // 601, and the last row holds pixel 0 at 700 + 400 = 1100.
  EXPECT_NEAR(r.s.ws.dat(0, 0), 700 + (499 - 400) * -1.0, 1e-6);
  EXPECT_NEAR(r.s.ws.dat(499, 0), 1100, 1e-6);
}

TEST_F(Calibration, AllChannelsAreMeasuredAndAveraged) {
  // One "y" accepts the fit of each channel; the resolution is asked once, after all three,
  // because it applies to their mean position.
  start(4, "a\ny\ny\ny\n2\n", Windows().line(100).line(100).line(100));
  calibrate(h.s, 1, true);
  const std::string out = h.output();
  EXPECT_EQ(out.rfind("Color channel to fit - 1 / 2 / 3 / a (all): ", 0), 0u);
  size_t peaks = 0;
  for (size_t at = 0; (at = out.find("Peak possition: 100.0\n", at)) != std::string::npos; ++at) ++peaks;
  EXPECT_EQ(peaks, 4u);  // three channels and their mean
  EXPECT_NE(out.find("Channel 3\n"), std::string::npos);
  EXPECT_EQ(h.s.ws.dat.cols(), 4);
}

TEST_F(Calibration, OneChosenChannelAndFurtherColumnsLeftAtZero) {
  // Five columns make four channels, but only the first three can be measured, so "4" is refused
  // just like "x" before "2" is taken.
  start(5, "x\n4\n2\ny\n2\n", Windows().line(100));
  calibrate(h.s, 1, true);
  EXPECT_EQ(h.output(),
            "Color channel to fit - 1 / 2 / 3 / a (all): Please answer a channel number from 1 to 3 or a.\n"
            "Color channel to fit - 1 / 2 / 3 / a (all): Please answer a channel number from 1 to 3 or a.\n"
            "Color channel to fit - 1 / 2 / 3 / a (all): " +
                kZeroth.substr(0, kZeroth.find("Channel")) + "Channel 2\nLeft click - left border\n"
                "Right click - right border\nIs fitted profile good? (y/n) Peak possition: 100.0\n"
                "Spectral resolution (A/px): Calibrated\n");
  EXPECT_EQ(h.plots.windows[1].title, "Select region with 0th order spectra for channel 2");
  EXPECT_EQ(h.s.ws.dat.cols(), 5);
  // The fourth channel holds 7 in the input and 0 in the result, while channel 3, which can be
  // measured but was not chosen, is copied unchanged.
  EXPECT_EQ(h.s.ws.dat.col(4).squaredNorm(), 0.0);
  EXPECT_EQ(h.s.ws.dat(0, 3), h.s.ws.dat0(0, 3));
}

// A calibration is stored only when all its lines are measured. The last case accepts the first
// line and gives up on the second, and still neither the table nor the resolution may change.
TEST_F(Calibration, AbandonedMeasurementsLeaveTheWorkspace) {
  const struct {
    const char* name;
    std::string answers;
    Windows windows;
  } cases[] = {
      {"window closed without borders", "", Windows().closed()},
      {"no, then no", "n\nn\n", Windows().line(100)},
      {"left border only", "", Windows{{{}, click(1, 90)}}},
      {"second line abandoned", "y\n", Windows().line(100).closed()},
  };
  for (const auto& c : cases) {
    Harness h(c.answers);
    h.s.ws.dat0 = synthetic(2);
    // Values no calibration of this spectrum gives, in a table of another size, so that a partial
    // write would show.
    h.s.ws.dat = SpectrumTable::Constant(3, 2, 5.0);
    h.s.ws.res = 3.5;
    h.plots.scripts = c.windows.list;
    calibrate(h.s, 2, true);
    EXPECT_EQ(h.s.ws.dat, SpectrumTable::Constant(3, 2, 5.0)) << c.name;
    EXPECT_EQ(h.s.ws.res, 3.5) << c.name;
    EXPECT_EQ(h.output().find("Calibrated"), std::string::npos) << c.name;
  }
}

TEST_F(Calibration, RepeatSkipAndFailedFits) {
  // Channel 1: "n", "y" measures it again; then accepted. Channel 2: a region
  // with no samples fails ("Problem with fitting"), then "n" and an empty
  // answer go on without its position.
  start(3, "a\nn\ny\ny\n\nn\n\n2\n", Windows().line(100).line(100));
  // A region without samples opens no fit window, so this one script is followed directly by the
  // next region, not by an empty script for a fit.
  h.plots.scripts.push_back(click(1, 100.2) + click(3, 100.4));  // nothing strictly between
  h.plots.scripts.push_back(click(1, 85) + click(3, 115));
  h.plots.scripts.push_back({});
  calibrate(h.s, 1, true);
  // The last position printed is the mean over the channels that gave one. Channel 2 was turned
  // down, so channel 1 alone supplies the 100.0.
  EXPECT_EQ(h.output(), "Color channel to fit - 1 / 2 / a (all): " + kZeroth +
                            "Is fitted profile good? (y/n) Repeat fitting? (y/n) " + kZeroth +
                            "Is fitted profile good? (y/n) Peak possition: 100.0\n" +
                            "\nSelect region with 0th order spectra:\nChannel 2\nLeft click - left border\n"
                            "Right click - right border\nProblem with fitting. Select different region." +
                            "\nSelect region with 0th order spectra:\nChannel 2\nLeft click - left border\n"
                            "Right click - right border\nIs fitted profile good? (y/n) Repeat fitting? (y/n) "
                            "Peak possition: 100.0\nSpectral resolution (A/px): Calibrated\n");
}

// Any channel may be skipped, but a line needs at least one position. Here the only channel is
// turned down, "x" counts as no to repeating, and the whole line is measured again.
TEST_F(Calibration, NoChannelGaveAPositionMeasuresAgain) {
  start(2, "n\nx\ny\n2\n", Windows().line(100).line(100));
  calibrate(h.s, 1, true);
  EXPECT_NE(h.output().find("No position was accepted for this line; please measure it again.\n"), std::string::npos);
  EXPECT_EQ(h.s.ws.res, 2.0);
}

TEST_F(Calibration, TypedNumbersAreCheckedAndEqualPositionsRefused) {
  // After the two accepted fits, "abc" and the empty line are both refused, and each time the same
  // question is put again without a new measurement.
  start(2, "y\ny\nabc\n\n500\n", Windows().line(100).line(350));
  calibrate(h.s, 2, true);
  EXPECT_NE(h.output().find("Wavelength of line (A): Please type a number.\nWavelength of line (A): Please type a "
                            "number.\nWavelength of line (A): Spectral resolution"),
            std::string::npos);

  // The resolution is the wavelength difference divided by the distance in pixels, which is 0
  // here: 200 / 0. It has to be refused before anything is stored.
  Harness same("y\n400\ny\n600\n");
  same.s.ws.dat0 = synthetic(2);
  same.plots.scripts = Windows().line(350).line(350).list;
  calibrate(same.s, 2, false);
  EXPECT_NE(same.output().find("Both lines are at the same position"), std::string::npos);
  EXPECT_FALSE(same.s.ws.calibrated());
}

// The highest order offered is one less than the number of lines, so three lines allow 0 to 2.
// Turning down a polynomial returns to the question about the order and keeps the measured lines.
TEST_F(Calibration, PolynomialThroughThreeLines) {
  // Orders 5, -1 and x are refused; order 1 shown, "n"; order 2 accepted.
  start(2, "y\n4340.5\ny\ny\n4861.3\ny\ny\n4101.7\nn\n5\n-1\nx\n1\nn\n2\nok\n",
        Windows().line(200).line(350).line(400).closed().closed());
  // The two closed windows at the end of the script are the plots for order 1 and order 2.
  calibrate_n(h.s);
  const std::string out = h.output();
  const std::string ask = "Order of fitted polynom (<= 2): ";
  EXPECT_NE(out.find("Add new line? (y/n) Number of lines: 3\n" + ask + "Please type a whole number from 0 to 2.\n" + ask +
                     "Please type a whole number from 0 to 2.\n" + ask + "Please type a whole number from 0 to 2.\n" +
                     ask + "Quality of fit: "),
            std::string::npos);
  EXPECT_NE(out.find("Is calibration polynom good? (y/n) Number of lines: 3\n" + ask + "Quality of fit: 0.000e+00\n"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("Is calibration polynom good? (y/n) Calibrated\n"));
  const auto& dat = h.s.ws.dat;
  // The wavelengths rise from pixel 200 to 350 and fall again by 400, and the parabola is accepted
  // all the same. Row 200 still holds pixel 200: the mean slope, about 8.2 A/px, is positive, so
  // nothing is reversed.
  EXPECT_NEAR(dat(200, 0), 4340.5, 1e-6);
  EXPECT_NEAR(dat(350, 0), 4861.3, 1e-6);
  EXPECT_NEAR(dat(400, 0), 4101.7, 1e-6);
  // The mean slope over the whole spectrum.
  EXPECT_NEAR(h.s.ws.res, std::fabs(dat(499, 0) - dat(0, 0)) / 499, 1e-6);
  const auto& w = h.plots.windows.back();
  EXPECT_EQ(w.title, "Calibration");
  EXPECT_EQ(w.xlabel, "Possition (px)");
  EXPECT_EQ(w.ylabel, "Wavelength (A)");
  EXPECT_EQ(w.drawings[0].style, Style::BlueCrosses);
  // The crosses are the measured lines; the red curve is the polynomial drawn through 100 points,
  // whatever the number of pixels.
  EXPECT_EQ(w.drawings[0].x.size(), 3u);
  EXPECT_EQ(w.drawings[1].style, Style::Red);
  EXPECT_EQ(w.drawings[1].x.size(), 100u);
}

TEST_F(Calibration, PolynomialOrdersOneAndZero) {
  start(2, "y\n300\ny\ny\n600\ny\ny\n700\ny\ny\n810\nn\n1\ny\n",
        Windows().line(100).line(200).line(350).line(400).closed());
  calibrate_n(h.s);
  const std::string out = h.output();
  const auto q = out.find("Quality of fit: ");
  ASSERT_NE(q, std::string::npos);
  // "Quality of fit: " is 16 characters long, so this takes the 9 characters of the number itself.
  EXPECT_NE(out.substr(q + 16, 9), "0.000e+00");  // four points off a line
  // res is the slope of the straight line
  const double slope = (h.s.ws.dat(499, 0) - h.s.ws.dat(0, 0)) / 499;
  EXPECT_NEAR(h.s.ws.res, slope, 1e-9);

  // A single line allows order 0 only: every pixel gets 4861.3 and the resolution is 0. A slope
  // taken from the first and last positions would be NaN here, because pixel 499 has no position.
  Harness one("y\n4861.3\nn\n0\ny\n");
  one.s.ws.dat0 = synthetic(2);
  one.s.ws.dat0(499, 0) = NAN;  // a position that is not a number does not spoil the resolution
  one.plots.scripts = Windows().line(350).closed().list;
  calibrate_n(one.s);
  EXPECT_NE(one.output().find("Quality of fit: 0.000e+00\nSpectral resolution (A/px): 0.0\n"), std::string::npos);
  EXPECT_EQ(one.s.ws.res, 0.0);
  EXPECT_EQ(one.s.ws.dat(0, 0), 4861.3);
  EXPECT_EQ(one.s.ws.dat(0, 1), one.s.ws.dat0(0, 1));  // not reversed
}

// Both entry points check for a spectrum themselves, before they ask a question or open a window.
TEST_F(Calibration, NothingLoaded) {
  h.input("");
  calibrate(h.s, 1, true);
  calibrate_n(h.s);
  EXPECT_EQ(h.output(),
            "No spectrum is loaded: choose \"load new file\" (5) first.\n"
                            "No spectrum is loaded: choose \"load new file\" (5) first.\n");
  EXPECT_TRUE(h.plots.windows.empty());
}

TEST_F(Calibration, NewCalibrationUndoesACrop) {
  start(2, "y\n2\n", Windows().line(100));
  // A table of four rows stands for a cropped one. Calibrating starts from dat0 again, so all 500
  // rows return.
  h.s.ws.dat = SpectrumTable::Ones(4, 2);
  calibrate(h.s, 1, true);
  EXPECT_EQ(h.s.ws.dat.rows(), 500);
}

}  // namespace
}  // namespace prismalux
