// Line lists: the common text format, vacuum lists converted to air, and a
// damaged line named with its number.
#include "calibration/line_list.h"

#include <gtest/gtest.h>

#include <cmath>

namespace prismalux {
namespace {

TEST(LineList, TheCommonFormat) {
  const LineListRead r = parse_line_list(
      "# Ne I, air wavelengths (A)\n"
      "\n"
      "5852.488  Ne I  strong\n"
      "5881.895\tNe I\r\n"
      "  6402.248,Ne I, the strongest\n"
      "7032.413\n",
      "neon.txt");
  ASSERT_TRUE(r.list) << r.error;
  ASSERT_EQ(r.list->lines.size(), 4u);
  EXPECT_EQ(r.list->lines[0].wavelength, 5852.488);
  EXPECT_EQ(r.list->lines[0].comment, "Ne I  strong");
  EXPECT_EQ(r.list->lines[1].comment, "Ne I");
  EXPECT_EQ(r.list->lines[2].wavelength, 6402.248);
  EXPECT_EQ(r.list->lines[2].comment, "Ne I, the strongest");
  EXPECT_EQ(r.list->lines[3].comment, "");
  EXPECT_FALSE(r.list->from_vacuum);
}

TEST(LineList, VacuumListsBecomeAir) {
  // H-alpha: 6564.61 A in vacuum, 6562.79 A in air; Lyman alpha (below
  // 2000 A) stays as it is.
  const LineListRead r = parse_line_list("# Medium: Vacuum\n6564.61 H-alpha\n1215.67 Ly-alpha\n", "vac.txt");
  ASSERT_TRUE(r.list) << r.error;
  EXPECT_TRUE(r.list->from_vacuum);
  EXPECT_NEAR(r.list->lines[0].wavelength, 6562.79, 0.01);
  EXPECT_EQ(r.list->lines[1].wavelength, 1215.67);
  // The conversion itself at two known pairs (vacuum, air).
  EXPECT_NEAR(vacuum_to_air(5008.24), 5006.84, 0.01);  // [O III]
  EXPECT_NEAR(vacuum_to_air(8500.36), 8498.02, 0.01);  // Ca II
}

TEST(LineList, RefusedWithTheLineThatIsWrong) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"5852.49 Ne I\nNe I 5881.90\n", "line 2: \"Ne\" is not a wavelength in A"},
      {"5852.49\n-3 nonsense\n", "line 2: \"-3\" is not a wavelength in A"},
      {"# only comments\n\n", "no lines (a line list has a wavelength in A at the start of each line)"},
      {"# medium: glass\n5852.49\n", "line 1: the medium \"glass\" is neither air nor vacuum"},
      {"nan\n", "line 1: \"nan\" is not a wavelength in A"},
  };
  for (const auto& c : cases) {
    const LineListRead r = parse_line_list(c.text, "x.txt");
    EXPECT_FALSE(r.list) << c.text;
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(read_line_list_file("/nonexistent/list.txt").error, "No such file or directory");
}

}  // namespace
}  // namespace prismalux
