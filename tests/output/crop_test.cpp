/*
 * Drives the interactive crop with scripted clicks and a scripted answer, then checks what is left
 * in the session. Each case loads its table, clicks and answer into a Harness before crop runs,
 * and reads the prompts, the plot window and the surviving rows back from that same Harness.
 */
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
  for (int i = 0; i < 31; ++i) t.row(i) << 400 + 10 * i, i, -i;
  return t;
}

// Both borders are exclusive: clicks at 450 and 650 keep 460 to 640, which is (640 - 460) / 10 + 1
// = 19 rows. A lone right border keeps everything below it, while a lone left border or a reversed
// pair leaves the table whole.
TEST(Crop, KeepsRowsStrictlyBetweenTheBorders) {
  const struct {
    const char* name;
    std::vector<ScriptedEvent> clicks;
    std::string answer;
    Eigen::Index rows;
    double first, last;
  } cases[] = {
      {"450 to 650", click(1, 450) + click(3, 650), "y", 19, 460, 640},
      {"between samples", click(1, 455) + click(3, 645.5), "y", 19, 460, 640},
      {"answer n", click(1, 450) + click(3, 650), "n", 31, 400, 700},
      {"answer Y", click(1, 450) + click(3, 650), "Y", 31, 400, 700},
      {"no borders", {}, "y", 31, 400, 700},
      {"right border only", click(3, 650), "y", 25, 400, 640},
      {"left border only", click(1, 450), "y", 31, 400, 700},
      {"right left of left", click(1, 650) + click(3, 450), "y", 31, 400, 700},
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
              "Already crop spectrum? (y/n) ")
        << c.name;
    const auto& dat = h.s.ws.dat;
    ASSERT_EQ(dat.rows(), c.rows) << c.name;
    EXPECT_EQ(dat(0, 0), c.first) << c.name;
    EXPECT_EQ(dat(dat.rows() - 1, 0), c.last) << c.name;
    // Column 1 holds the original row index, so a table starting at 460 must start with 6 here:
    // intensities move with their wavelengths.
    EXPECT_EQ(dat(0, 1), (c.first - 400) / 10) << c.name;
    EXPECT_EQ(h.s.ws.dat0.rows(), 31) << c.name;
    EXPECT_EQ(h.s.ws.res, 10) << c.name;
    EXPECT_EQ(h.plots.windows.at(0).title, "Crop spectrum");
  }
}

// No sample lies between 401 and 409, so an accepted crop empties the table.
TEST(Crop, EmptyRangeLeavesNothingCalibrated) {
  Harness h("y\n");
  h.s.ws.dat = calibrated();
  h.plots.scripts.push_back(click(1, 401) + click(3, 409));
  crop(h.s);
  EXPECT_FALSE(h.s.ws.calibrated());

  Harness before("");
  crop(before.s);
  EXPECT_EQ(before.output(), "Calibrate spectrum!\n");
  EXPECT_TRUE(before.plots.windows.empty());
}

}  // namespace
}  // namespace prismalux
