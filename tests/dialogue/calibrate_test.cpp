// The calibration dialogues with scripted answers and mouse clicks.
#include "dialogue/calibrate.h"

#include "calibration/calibration_file.h"
#include "dialogue/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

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
    list.push_back(click(1, at - 15) + click(3, at + 15));
    list.push_back({});  // the fit
    return *this;
  }
  Windows& closed() {
    list.push_back({});
    return *this;
  }
};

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
  EXPECT_NEAR(h.s.ws.res, 2.0, 1e-9);
  EXPECT_NEAR(h.s.ws.dat(350, 0), 500, 1e-6);
}

TEST_F(Calibration, Mode3TwoKnownLinesEitherWayRound) {
  start(2, "y\n300\ny\n700\n", Windows().line(200).line(400));
  calibrate(h.s, 2, false);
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
  EXPECT_NEAR(r.s.ws.dat(0, 0), 700 + (499 - 400) * -1.0, 1e-6);
  EXPECT_NEAR(r.s.ws.dat(499, 0), 1100, 1e-6);
}

TEST_F(Calibration, AllChannelsAreMeasuredAndAveraged) {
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
  EXPECT_EQ(h.s.ws.dat.col(4).squaredNorm(), 0.0);
  EXPECT_EQ(h.s.ws.dat(0, 3), h.s.ws.dat0(0, 3));
}

TEST_F(Calibration, AbandonedMeasurementsLeaveTheWorkspace) {
  const struct {
    const char* name;
    std::string answers;
    Windows windows;
    std::string said;  // the line that says why
  } cases[] = {
      {"window closed without borders", "", Windows().closed(),
       "No border was marked: the calibration ends, and nothing was changed.\n"},
      {"no, then no", "n\nn\n", Windows().line(100), "Repeat fitting? (y/n) "},
      {"left border only", "", Windows{{{}, click(1, 90)}},
       "Only the left border was marked (a right click sets the right one): the calibration ends, and nothing was "
       "changed.\n"},
      {"right border left of the left one", "", Windows{{{}, click(1, 110) + click(3, 90)}},
       "The right border is not right of the left one: the calibration ends, and nothing was changed.\n"},
      {"clicks while Zoom or Pan is on", "", Windows{{{}, testing::tool_click(1, 90) + testing::tool_click(3, 110)}},
       "The clicks went to Zoom or Pan, which set no border (switch the tool off to mark borders): the calibration "
       "ends, and nothing was changed.\n"},
      {"second line abandoned", "y\n", Windows().line(100).closed(),
       "No border was marked: the calibration ends, and nothing was changed.\n"},
  };
  for (const auto& c : cases) {
    Harness h(c.answers);
    h.s.ws.dat0 = synthetic(2);
    h.s.ws.dat = SpectrumTable::Constant(3, 2, 5.0);
    h.s.ws.res = 3.5;
    h.plots.scripts = c.windows.list;
    calibrate(h.s, 2, true);
    EXPECT_EQ(h.s.ws.dat, SpectrumTable::Constant(3, 2, 5.0)) << c.name;
    EXPECT_EQ(h.s.ws.res, 3.5) << c.name;
    EXPECT_EQ(h.output().find("Calibrated"), std::string::npos) << c.name;
    EXPECT_TRUE(h.output().ends_with(c.said)) << c.name << ": " << h.output();
  }
}

TEST_F(Calibration, RepeatSkipAndFailedFits) {
  // Channel 1: "n", "y" measures it again; then accepted. Channel 2: a region
  // with no samples fails ("Problem with fitting"), then "n" and an empty
  // answer go on without its position.
  start(3, "a\nn\ny\ny\n\nn\n\n2\n", Windows().line(100).line(100));
  h.plots.scripts.push_back(click(1, 100.2) + click(3, 100.4));  // nothing strictly between
  h.plots.scripts.push_back(click(1, 85) + click(3, 115));
  h.plots.scripts.push_back({});
  calibrate(h.s, 1, true);
  EXPECT_EQ(h.output(), "Color channel to fit - 1 / 2 / a (all): " + kZeroth +
                            "Is fitted profile good? (y/n) Repeat fitting? (y/n) " + kZeroth +
                            "Is fitted profile good? (y/n) Peak possition: 100.0\n" +
                            "\nSelect region with 0th order spectra:\nChannel 2\nLeft click - left border\n"
                            "Right click - right border\nProblem with fitting. Select different region." +
                            "\nSelect region with 0th order spectra:\nChannel 2\nLeft click - left border\n"
                            "Right click - right border\nIs fitted profile good? (y/n) Repeat fitting? (y/n) "
                            "Peak possition: 100.0\nSpectral resolution (A/px): Calibrated\n");
}

TEST_F(Calibration, ARepeatedSelectionKeepsTheZoom) {
  // A window closed on a zoomed view: the next selection opens on it.
  h.s.ws.dat0 = synthetic(2);
  h.plots.scripts = {{}, {}};
  select_region(h.s, h.s.ws.dat0, 1, "first");
  select_region(h.s, h.s.ws.dat0, 1, "again", std::pair{Range{90, 110}, Range{0, 7000}});
  EXPECT_FALSE(h.plots.windows[0].xset);
  ASSERT_TRUE(h.plots.windows[1].xset && h.plots.windows[1].yset);
  EXPECT_EQ(*h.plots.windows[1].xset, (Range{90, 110}));
  EXPECT_EQ(*h.plots.windows[1].yset, (Range{0, 7000}));
}

TEST_F(Calibration, NoChannelGaveAPositionMeasuresAgain) {
  start(2, "n\nx\ny\n2\n", Windows().line(100).line(100));
  calibrate(h.s, 1, true);
  EXPECT_NE(h.output().find("No position was accepted for this line; please measure it again.\n"), std::string::npos);
  EXPECT_EQ(h.s.ws.res, 2.0);
}

TEST_F(Calibration, TypedNumbersAreCheckedAndEqualPositionsRefused) {
  start(2, "y\ny\nabc\n\n500\n", Windows().line(100).line(350));
  calibrate(h.s, 2, true);
  EXPECT_NE(h.output().find("Wavelength of line (A): Please type a number.\nWavelength of line (A): Please type a "
                            "number.\nWavelength of line (A): Spectral resolution"),
            std::string::npos);

  Harness same("y\n400\ny\n600\n");
  same.s.ws.dat0 = synthetic(2);
  same.plots.scripts = Windows().line(350).line(350).list;
  calibrate(same.s, 2, false);
  EXPECT_NE(same.output().find("Both lines are at the same position"), std::string::npos);
  EXPECT_FALSE(same.s.ws.calibrated());
}

TEST_F(Calibration, PolynomialThroughThreeLines) {
  // Orders 5, -1 and x are refused; order 1 shown, "n"; order 2 accepted.
  start(2, "y\n4340.5\ny\ny\n4861.3\ny\ny\n4101.7\nn\n5\n-1\nx\n1\nn\n2\nok\n",
        Windows().line(200).line(350).line(400).closed().closed());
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
  EXPECT_EQ(w.drawings[0].x.size(), 3u);
  EXPECT_EQ(w.drawings[1].style, Style::Red);
  EXPECT_EQ(w.drawings[1].x.size(), 100u);
}

TEST_F(Calibration, PolynomialQualityShownAndALineLeftOut) {
  // Four lines, the last one typed 85 A off; order 1 first, then d4 leaves
  // it out, order 1 again, accepted.
  start(2, "y\n300\ny\ny\n500\ny\ny\n800\ny\ny\n815\nn\n1\nn\nd4\n1\ny\n",
        Windows().line(100).line(200).line(350).line(400).closed().closed());
  calibrate_n(h.s);
  const std::string out = h.output();
  const auto table = out.find("RMS of the residuals: ");
  ASSERT_NE(table, std::string::npos);
  EXPECT_NE(out.find("  line 4: 400.00 px, 815.00 A, fit ", table), std::string::npos);
  EXPECT_NE(out.find("Polynomial coefficients (highest power first): ", table), std::string::npos);
  EXPECT_NE(out.find("(To leave line N out of the fit, answer the order question with dN; dN again takes it back.)"),
            std::string::npos);
  EXPECT_NE(out.find("Is calibration polynom good? (y/n) Number of lines: 4\nOrder of fitted polynom (<= 3): "
                     "Line 4 is left out of the fit.\nNumber of lines: 3\nOrder of fitted polynom (<= 2): "
                     "Quality of fit: 0.000e+00\nSpectral resolution (A/px): 2.0\nRMS of the residuals: 0.0000 A "
                     "(0.0000 px)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  line 4: 400.00 px, 815.00 A, fit 900.00 A, residual -85.0000 A (left out)"), std::string::npos);
  EXPECT_NE(out.find("Polynomial coefficients (highest power first): 2.0 100.0"), std::string::npos) << out;
  EXPECT_NEAR(h.s.ws.dat(400, 0), 900, 1e-6);
  EXPECT_EQ(h.s.ws.history, "polynomial of order 1 through 3 lines (mode 4)");

  // The windows: the first polynomial through all four, with the lines
  // labelled, the residuals under it and the RMS in the caption.
  const auto& first = h.plots.windows[h.plots.windows.size() - 2];
  EXPECT_EQ(first.point_labels, (std::vector<std::string>{"1: 300.0", "2: 500.0", "3: 800.0", "4: 815.0"}));
  ASSERT_EQ(first.lower.size(), 2u);
  EXPECT_EQ(first.lower[0].y, std::vector<double>(2, 0.0));  // the zero line
  ASSERT_EQ(first.lower[1].y.size(), 4u);
  EXPECT_EQ(first.lower_ylabel, "Residual (A)");
  EXPECT_NE(first.caption.find("RMS "), std::string::npos);
  EXPECT_NE(first.caption.find(" A = "), std::string::npos);
  const auto& second = h.plots.windows.back();
  EXPECT_EQ(second.drawings[0].x.size(), 3u);  // the crosses of the lines in the fit
  EXPECT_NE(second.caption.find("1 left out"), std::string::npos);
  // The line left out: grey, labelled with its number, in both panels.
  EXPECT_EQ(second.point_labels.back(), "4: 815.0");
  ASSERT_EQ(second.live(Style::GreyCrosses).size(), 1u);
  EXPECT_EQ(second.live(Style::GreyCrosses)[0]->x, std::vector<double>{400});
  ASSERT_EQ(second.lower.size(), 3u);
  EXPECT_EQ(second.lower[2].style, Style::GreyCrosses);
  EXPECT_EQ(second.lower[2].y, std::vector<double>{-85});
  // The selection windows after the first line mark the lines measured
  // before them, with their wavelengths.
  const auto& fourth_line = h.plots.windows[7];
  EXPECT_EQ(fourth_line.live(Style::GreenDashed).size(), 3u);
  EXPECT_EQ(fourth_line.point_labels,
            (std::vector<std::string>{"300.0 A \u2192", "\u2190 500.0 A", "800.0 A \u2192"}));
}

TEST_F(Calibration, PolynomialOrdersOneAndZero) {
  start(2, "y\n300\ny\ny\n600\ny\ny\n700\ny\ny\n810\nn\n1\ny\n",
        Windows().line(100).line(200).line(350).line(400).closed());
  calibrate_n(h.s);
  const std::string out = h.output();
  const auto q = out.find("Quality of fit: ");
  ASSERT_NE(q, std::string::npos);
  EXPECT_NE(out.substr(q + 16, 9), "0.000e+00");  // four points off a line
  // res is the slope of the straight line
  const double slope = (h.s.ws.dat(499, 0) - h.s.ws.dat(0, 0)) / 499;
  EXPECT_NEAR(h.s.ws.res, slope, 1e-9);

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
  h.s.ws.dat = SpectrumTable::Ones(4, 2);
  calibrate(h.s, 1, true);
  EXPECT_EQ(h.s.ws.dat.rows(), 500);
}

}  // namespace
}  // namespace prismalux

namespace prismalux {
namespace {

// A neon-like lamp (emission lines on a sloping continuum, 600 px) and a
// star (one absorption line, 550 px) taken with the same spectrograph, the
// star shifted by 2.3 px; and the answers and windows that calibrate the
// lamp in mode 4 with order 2 (the calibration window closed).
struct LampAndStar {
  static double lambda(double x) { return 5800 + 1.5 * x + 2e-4 * x * x; }
  static constexpr double shift = 2.3, star_line = 300;
  std::string lamp_file, star_file;
  std::string answers = "1\n4\n";
  Windows w;

  explicit LampAndStar(const testing::TempDir& dir) {
    const std::vector<double> lamp_lines = {120.4, 260.7, 410.2, 530.9};
    std::string lamp = "pixel,counts\n", star = "pixel,flux\n";
    for (int i = 0; i < 600; ++i) {
      double v = 200 + 0.5 * i;
      for (double p : lamp_lines) v += 3000 * std::exp(-0.5 * std::pow((i - p) / 1.8, 2));
      lamp += std::to_string(i) + "," + std::to_string(v) + "\n";
    }
    for (int i = 0; i < 550; ++i)
      star += std::to_string(i) + "," +
              std::to_string(1000 - 600 * std::exp(-0.5 * std::pow((i - star_line) / 2.5, 2))) + "\n";
    lamp_file = dir.write("lamp.csv", lamp);
    star_file = dir.write("star.csv", star);
    for (size_t k = 0; k < lamp_lines.size(); ++k) {
      w.line(lamp_lines[k]);
      answers += "y\n" + std::to_string(lambda(lamp_lines[k])) + "\n" + (k + 1 < lamp_lines.size() ? "y\n" : "n\n");
    }
    answers += "2\ny\n";  // order 2, accepted
    w.closed();           // the calibration window
  }
};

// A neon-like lamp (emission lines on a sloping continuum) calibrated in
// mode 4, then a star taken with the same spectrograph, shifted by 2.3 px,
// calibrated with the lamp's relation in mode 5 and saved as FITS.
TEST(PreviousCalibration, LampAppliedToTheStar) {
  testing::TempDir dir;
  LampAndStar night(dir);
  const auto lambda = LampAndStar::lambda;
  const double shift = LampAndStar::shift, star_line = LampAndStar::star_line;
  const std::string &lamp_file = night.lamp_file, &star_file = night.star_file;
  std::string& answers = night.answers;
  Windows& w = night.w;
  answers += "5\n" + star_file + "\n";
  answers += "1\n5\ny\n";  // mode 5, with a shift measured on one line
  w.closed();              // input data
  w.line(star_line);
  answers += "y\n" + std::to_string(lambda(star_line - shift)) + "\n";
  answers += "4\nf\ny\n0\n";
  Harness h(answers);
  h.plots.scripts = w.list;
  h.run({lamp_file});
  const std::string out = h.output();
  // Offered once: after the star was loaded, not while the lamp was.
  const std::string offer = "n points (n lines): 4\nprevious calibration (" + lamp_file + "): 5\n";
  ASSERT_NE(out.find(offer), std::string::npos) << out;
  EXPECT_EQ(out.find(offer), out.rfind(offer));
  EXPECT_LT(out.find("Calibrated"), out.find(offer));
  EXPECT_NE(out.find("Correct a shift by measuring one known line? (y/n) "), std::string::npos);
  EXPECT_NE(out.find("Shift: "), std::string::npos);
  const auto& dat = h.s.ws.dat;
  ASSERT_EQ(dat.rows(), 550);
  // The star's pixel p lies at the lamp's p - 2.3: its wavelengths follow.
  for (int p : {0, 150, 300, 549}) EXPECT_NEAR(dat(p, 0), lambda(p - shift), 0.02) << p;
  EXPECT_NE(h.s.ws.history.find("of " + lamp_file + ", shifted by"), std::string::npos) << h.s.ws.history;

  // The FITS file says where its wavelengths came from.
  const std::string fits = dir.path("star-spectrum.fits");
  std::ifstream in(fits, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("HISTORY prismaLux: polynomial of order 2 through 4 lines (mode 4) of"), std::string::npos);
  EXPECT_NE(bytes.find("lamp.csv"), std::string::npos);
}

// The lamp's calibration saved as a file ("l" at the format question) and
// applied in another run (mode 7) to the star, with and without a shift,
// and refused for a spectrum longer than the lamp's.
TEST(CalibrationFile, SavedWithLAndAppliedInMode7) {
  testing::TempDir dir;
  LampAndStar night(dir);
  const auto lambda = LampAndStar::lambda;
  const double shift = LampAndStar::shift, star_line = LampAndStar::star_line;
  const std::string &lamp_file = night.lamp_file, &star_file = night.star_file;
  std::string longer = "pixel,flux\n";
  for (int i = 0; i < 700; ++i) longer += std::to_string(i) + ",1\n";
  const std::string longer_file = dir.write("longer.csv", longer);
  std::string& answers = night.answers;
  Windows& w = night.w;
  answers += "4\nl\ny\n0\n";  // saved under the proposed name
  Harness first(answers);
  first.plots.scripts = w.list;
  first.run({lamp_file});
  const std::string cal = dir.path("lamp.cal");
  ASSERT_NE(first.output().find("Save to file: csv (c) / text (t) / fits (f) Save to file \"" + cal +
                                "\"? (y/n) Saved\n"),
            std::string::npos)
      << first.output();

  // Without a shift the relation is the lamp's, bit for bit.
  Harness plain("1\n7\n" + cal + "\nn\n0\n");
  plain.run({star_file});
  ASSERT_TRUE(plain.s.ws.calibrated()) << plain.output();
  EXPECT_NE(plain.output().find("Calibration file: Correct a shift? (l: measure a known line / z: the zeroth order / n) "
                                "Spectral resolution (A/px): "),
            std::string::npos)
      << plain.output();
  ASSERT_TRUE(first.s.ws.calibration);
  for (int p : {0, 300, 549}) EXPECT_EQ(plain.s.ws.dat(p, 0), (*first.s.ws.calibration)(p)) << p;

  // With a shift measured on one line of the star.
  Windows sw;
  sw.line(star_line);
  Harness shifted("1\n7\n" + cal + "\nl\ny\n" + std::to_string(lambda(star_line - shift)) + "\n0\n");
  shifted.plots.scripts = sw.list;
  shifted.run({star_file});
  ASSERT_EQ(shifted.s.ws.dat.rows(), 550) << shifted.output();
  for (int p : {0, 150, 300, 549}) EXPECT_NEAR(shifted.s.ws.dat(p, 0), lambda(p - shift), 0.02) << p;
  EXPECT_NE(shifted.s.ws.history.find(", shifted by 2.3"), std::string::npos) << shifted.s.ws.history;

  // A spectrum longer than the lamp's is refused; nothing changes.
  Harness refused("1\n7\n" + cal + "\n0\n");
  refused.run({longer_file});
  EXPECT_NE(refused.output().find("The spectrum has 700 rows, more than the 600 of the spectrum the calibration was "
                                  "made on (" + lamp_file + "). Not calibrated.\n"),
            std::string::npos)
      << refused.output();
  EXPECT_FALSE(refused.s.ws.calibrated());

  // A relation that folds back inside this spectrum (its file's range is
  // shorter) is refused, as prismalux apply refuses it; nothing changes.
  prismalux::Calibration folding = new_calibration(Relation::linear(0, 2, 5000), SpectrumTable::Zero(600, 2), "short.csv", "x");
  folding.relation.coef = {-1.0, 3.0, 5000.0};  // 5000 + 3 t - t^2 turns at t = 1.5 (x = 150)
  folding.relation.scale = 100;
  folding.xmin = 0, folding.xmax = 100;
  const std::string fold_cal = dir.write("fold.cal", calibration_json(folding));
  Harness fold("1\n7\n" + fold_cal + "\nn\n0\n");
  fold.run({star_file});
  EXPECT_NE(fold.output().find("Cannot calibrate with it: the dispersion of the relation changes sign"), std::string::npos)
      << fold.output();
  EXPECT_FALSE(fold.s.ws.calibrated());
}

TEST(PreviousCalibration, OfferedOnlyForAnotherSpectrumNoLongerThanItsOwn) {
  Harness h;
  h.s.ws.dat0 = synthetic(2);
  h.s.loads = 1;
  EXPECT_FALSE(previous_calibration_applies(h.s));  // none yet
  prismalux::Calibration lamp = new_calibration(Relation::linear(0, 2, 0), SpectrumTable::Zero(500, 2), "lamp.csv", "linear");
  h.s.previous = PreviousCalibration{lamp, 1};
  EXPECT_FALSE(previous_calibration_applies(h.s));  // the same spectrum
  h.s.loads = 2;
  EXPECT_TRUE(previous_calibration_applies(h.s));
  h.s.ws.dat0 = SpectrumTable::Zero(501, 2);
  EXPECT_FALSE(previous_calibration_applies(h.s));  // longer than the lamp's
  // Without a shift: the relation as it was.
  h.s.ws.dat0 = synthetic(2);
  h.input("n\n");
  calibrate_previous(h.s);
  EXPECT_EQ(h.output(), "Correct a shift by measuring one known line? (y/n) Spectral resolution (A/px): 2.0\nCalibrated\n");
  EXPECT_EQ(h.s.ws.dat(123, 0), 246.0);
  EXPECT_EQ(h.s.ws.res, 2.0);
}

}  // namespace
}  // namespace prismalux
