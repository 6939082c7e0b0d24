// `prismalux identify`: exit statuses, the calibration file it writes and
// the one it will not replace.
#include "app/identify_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "calibration/calibration_file.h"
#include "calibration/identify.h"
#include "calibration/shipped_lists.h"
#include "support/scripted.h"
#include "support/synthetic_lamp.h"

namespace prismalux {
namespace {

TEST(IdentifyCommand, ExitStatusesAndTheCalibrationFile) {
  testing::TempDir dir;
  LampRecipe recipe;
  recipe.min_snr = 80;
  recipe.pixels = 2048;
  const LampCase lamp = make_lamp(31, *load_line_lists("Ne,Ar").list, "Ne,Ar", recipe);
  std::string csv = "pixel,counts\n";
  char row[64];
  for (Eigen::Index i = 0; i < lamp.raw.rows(); ++i) {
    std::snprintf(row, sizeof row, "%.0f,%.3f\n", lamp.raw(i, 0), lamp.raw(i, 1));
    csv += row;
  }
  const std::string file = dir.write("neon.csv", csv);
  char range[64];
  std::snprintf(range, sizeof range, "%.0f-%.0f", lamp.range.first, lamp.range.second);
  const std::string cal = dir.path("neon.cal");

  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;  // on stdout (0) or stderr
  } cases[] = {
      {{file, "--lines", "Ne,Ar", "--range", range}, 0, "Calibration written to " },
      {{file, "--lines", "Ne,Ar", "--range", range}, 1, "neon.cal exists (--force replaces it)"},
      {{file, "--lines=Ne,Ar", "--range", range, "--force", "--order", "3"}, 0, "(order 3)"},
      {{file, "--lines", "Hg", "--output", dir.path("hg.cal")}, 1, "No identification: "},
      // The lamp's own lines are named when the list given is another's.
      {{file, "--lines", "Hg", "--range", range, "--output", dir.path("hg.cal")}, 1, "The lines look like Ar"},
      {{dir.path("missing.csv"), "--lines", "Ne", "--output", dir.path("m.cal")}, 1, "missing.csv: "},
      {{file}, 2, "--lines is needed"},
      {{"--lines", "Ne"}, 2, "a spectrum file is needed"},
      {{file, file, "--lines", "Ne"}, 2, "one spectrum file at a time"},
      {{file, "--lines", "Ne", "--order", "9"}, 2, "--order takes a number from 1 to 5"},
      {{file, "--lines", "Ne", "--range", "red"}, 2, "--range takes the wavelengths at the two ends"},
      {{file, "--lines", "Ne", "--channel", "2"}, 2, "has 1 channel, not 2"},
      {{file, "--lines", "Nope", "--output", dir.path("n.cal")}, 2, "no line list \"Nope\""},
      {{file, "--lines", "Ne", "--wobble"}, 2, "unknown option \"--wobble\""},
      // The calibration just written as a reference: found again; never
      // written over by its own run; not with --range.
      {{file, "--lines", "Ne,Ar", "--like", cal, "--output", dir.path("again.cal")}, 0, "Matched "},
      {{file, "--lines", "Ne,Ar", "--like", cal, "--output", dir.path("again.cal"), "--force"}, 0,
       " px at reference pixel 1023.5, stretch "},
      // A list that does not hold the reference's lines would name them
      // wrongly ("Identified 70 lines of He", every one Ne I or Ar I).
      {{file, "--lines", "He", "--like", cal, "--output", dir.path("he.cal")}, 1, "the list He holds "},
      {{file, "--lines", "Ne,Ar", "--like", cal, "--output", cal, "--force"}, 1, "is an input of this run"},
      {{file, "--lines", "Ne,Ar", "--like", cal, "--range", range}, 2, "--range and --like are two ways to start"},
      // The lines found, listed without a list; nothing identified or written.
      {{file, "--found", "--channel", "1"}, 0, "lines (noise "},
      {{file, "--found", "--range", range}, 2, "--found lists the lines found and identifies nothing"},
      {{file, "--found", "--lines", "Nope"}, 2, "no line list \"Nope\""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    const int status = run_identify(c.args, out, err);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(status, c.status) << joined << "\n" << out.str() << err.str();
    EXPECT_NE((status == 0 ? out.str() : err.str()).find(c.says), std::string::npos) << joined << "\n" << out.str() << err.str();
  }
  // A refusal writes nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path("hg.cal")));
  // --found lists every line the search finds, one row each.
  {
    std::ostringstream out, err;
    ASSERT_EQ(run_identify({file, "--found"}, out, err), 0) << err.str();
    const LineSearch found = busiest_channel(lamp.raw, {1}, false).found;
    std::istringstream text(out.str());
    size_t rows = 0;
    for (std::string line; std::getline(text, line);) ++rows;
    EXPECT_EQ(rows, found.lines.size() + 2) << out.str();
  }
  // The file written reads back as a calibration of the lamp.
  const CalibrationRead read = read_calibration_file(cal);
  ASSERT_TRUE(read.calibration) << read.error;
  EXPECT_LE(worst_error_px(lamp, read.calibration->relation, read.calibration->valid), 0.3);
  EXPECT_NE(read.calibration->how.find("(prismalux identify)"), std::string::npos);
  EXPECT_EQ(read.calibration->source, file);
  EXPECT_FALSE(read.calibration->lines.empty());
  // Found again, it says from where.
  const CalibrationRead again = read_calibration_file(dir.path("again.cal"));
  ASSERT_TRUE(again.calibration) << again.error;
  EXPECT_NE(again.calibration->how.find("(prismalux identify, found again from " + cal + ")"), std::string::npos)
      << again.calibration->how;
}

}  // namespace
}  // namespace prismalux
