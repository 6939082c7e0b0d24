/*
 * Drives the crop dialogue with scripted clicks and typed answers, then checks the text it prints
 * and the tables it leaves. Clicks and answers are queued before the call, because crop reads both
 * while it runs. The table is cut only when the borders are usable and the answer is exactly "y";
 * otherwise a message or nothing follows the question and the table stays whole.
 */
#include "dialogue/crop.h"
#include "output/crop.h"

#include <gtest/gtest.h>

#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::click;
using testing::Harness;
using testing::ScriptedEvent;

// Calibrated rows at 400, 410, ..., 700 Å.
SpectrumTable calibrated() {
  SpectrumTable t(31, 3);
  // The second column holds the row's index, so a kept row shows where it came from: the row at
  // 460 carries 6 and -6.
  for (int i = 0; i < 31; ++i) t.row(i) << 400 + 10 * i, i, -i;
  return t;
}

TEST(Crop, KeepsRowsStrictlyBetweenTheBorders) {
  // Samples on a border are dropped: borders at 450 and 650 keep 460 to 640, which is 19 rows, and
  // so do borders at 455 and 645.5.
  const struct {
    const char* name;
    std::vector<ScriptedEvent> clicks;
    std::string answer;
    Eigen::Index rows;
    double first, last;
    std::string said;  // the line after the question
  } cases[] = {
      {"450 to 650", click(1, 450) + click(3, 650), "y", 19, 460, 640, "Kept 460.0 - 640.0 A, 19 samples.\n"},
      {"between samples", click(1, 455) + click(3, 645.5), "y", 19, 460, 640, "Kept 460.0 - 640.0 A, 19 samples.\n"},
      {"answer n", click(1, 450) + click(3, 650), "n", 31, 400, 700, ""},
      {"answer Y", click(1, 450) + click(3, 650), "Y", 31, 400, 700, ""},
      {"no borders", {}, "y", 31, 400, 700, "No border was marked: nothing was cropped.\n"},
      {"right border only", click(3, 650), "y", 25, 400, 640, "Kept 400.0 - 640.0 A, 25 samples.\n"},
      {"left border only", click(1, 450), "y", 31, 400, 700,
       "Only the left border was marked (a right click sets the right one): nothing was cropped.\n"},
      {"right left of left", click(1, 650) + click(3, 450), "y", 31, 400, 700,
       "The right border is not right of the left one: nothing was cropped.\n"},
      {"clicks while Zoom is on", testing::tool_click(1, 450) + testing::tool_click(3, 650), "y", 31, 400, 700,
       "The clicks went to Zoom or Pan, which set no border (switch the tool off to mark borders): nothing was "
       "cropped.\n"},
  };
  for (const auto& c : cases) {
    Harness h(c.answer + "\n");
    h.s.ws.dat = calibrated();
    h.s.ws.dat0 = SpectrumTable::Ones(31, 3);
    h.s.ws.res = 10;
    h.plots.scripts.push_back(c.clicks);
    crop(h.s);
    EXPECT_EQ(h.output(),
              "\nSelect region to crop (keep it):\nLeft click - left border\nRight click - right border\n"
              "Already crop spectrum? (y/n) " + c.said)
        << c.name;
    const auto& dat = h.s.ws.dat;
    ASSERT_EQ(dat.rows(), c.rows) << c.name;
    EXPECT_EQ(dat(0, 0), c.first) << c.name;
    EXPECT_EQ(dat(dat.rows() - 1, 0), c.last) << c.name;
    // With 460 as the first wavelength this expects 6, so the intensities were cut together with
    // the wavelengths.
    EXPECT_EQ(dat(0, 1), (c.first - 400) / 10) << c.name;
    EXPECT_EQ(h.s.ws.dat0.rows(), 31) << c.name;
    EXPECT_EQ(h.s.ws.res, 10) << c.name;
    const auto& w = h.plots.windows.at(0);
    EXPECT_EQ(w.title, "Crop spectrum");
    EXPECT_EQ(w.xlabel, "Wavelength (A)");
    EXPECT_EQ(w.ylabel, "Intensity");
    EXPECT_NE(w.hint.find("Left click: left border"), std::string::npos);
  }
}

TEST(Crop, EmptyRangeLeavesNothingCalibrated) {
  Harness h("y\n");
  h.s.ws.dat = calibrated();
  // Both borders fall between the samples at 400 and 410, so no row is kept.
  h.plots.scripts.push_back(click(1, 401) + click(3, 409));
  crop(h.s);
  EXPECT_FALSE(h.s.ws.calibrated());
  EXPECT_TRUE(h.output().ends_with("No sample lies between the borders: the spectrum is now uncalibrated (calibrate "
                                   "it again).\n"));

  // Without a calibrated table crop only prints the reminder: no question, no window.
  Harness before("");
  crop(before.s);
  EXPECT_EQ(before.output(), "Calibrate spectrum!\n");
  EXPECT_TRUE(before.plots.windows.empty());
}

}  // namespace
}  // namespace prismalux
