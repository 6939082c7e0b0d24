// Line lists: the common text format, vacuum lists converted to air, and a
// damaged line named with its number.
#include "calibration/line_list.h"

#include "calibration/shipped_lists.h"
#include "support/scripted.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The lines of `text` as read, each as `f` gives it.
template <class F>
auto lines_read(std::string_view text, F f) {
  const LineListRead r = parse_line_list(text, "list.txt");
  EXPECT_TRUE(r.list) << r.error;
  std::vector<decltype(f(ListLine{}))> out;
  if (r.list)
    for (const auto& l : r.list->lines) out.push_back(f(l));
  return out;
}

TEST(LineList, ALineListedTwiceIsOneLine) {
  // Within 0.005 Å: one line, the stronger kept in the first one's place;
  // 0.01 Å apart: two lines.
  const auto got = lines_read(
      "6402.248  100 Ne I\n"
      "5852.488  20 Ne I\n"
      "6402.250  500 Ne I\n"
      "7032.413\n"
      "7032.413\n"
      "5852.498  30 Ne I\n",
      [](const ListLine& l) { return std::make_pair(l.wavelength, l.intensity); });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::make_pair(6402.250, 500.0));
  EXPECT_EQ(got[1], std::make_pair(5852.488, 20.0));
  EXPECT_EQ(got[2].first, 7032.413);
  EXPECT_EQ(got[3], std::make_pair(5852.498, 30.0));
  // The same shipped list named twice is the list once.
  EXPECT_EQ(load_line_lists("Ne,Ne").list->lines.size(), load_line_lists("Ne").list->lines.size());
}

TEST(LineList, LinesOutOfThePatternSearch) {
  // After "# pattern search: no" lines are only matched; "yes" ends that;
  // a line listed in both parts is searched.
  const auto got = lines_read(
      "5852.49 2000 Ne I\n"
      "# Pattern Search : no\n"
      "9148.67 1200 Ne I\n"
      "6402.25 100 Ne I\n"
      "#pattern search: yes\n"
      "6402.25 500 Ne I\n"
      "6506.53\n",
      [](const ListLine& l) { return std::make_pair(l.wavelength, l.searched); });
  const std::vector<std::pair<double, bool>> want = {{5852.49, true}, {9148.67, false}, {6402.25, true}, {6506.53, true}};
  EXPECT_EQ(got, want);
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

TEST(LineList, IntensitiesAndNamesFromTheComment) {
  const LineListRead r = parse_line_list(
      "# lines: absorption\n"
      "7723.76 15000 Ar I\n7724.21 10000 Ar I\n4861.33 800 H-beta\n3933.66 Ca II K\n5852.49\n",
      "mixed.txt");
  ASSERT_TRUE(r.list) << r.error;
  const auto& l = r.list->lines;
  EXPECT_TRUE(r.list->absorption);
  // Two lines of a spectrum that round to one wavelength are named to a tenth.
  EXPECT_EQ(l[0].name, "Ar I 7723.8");
  EXPECT_EQ(l[1].name, "Ar I 7724.2");
  EXPECT_EQ(l[0].intensity, 15000);
  EXPECT_EQ(l[2].name, "H-beta");
  EXPECT_EQ(l[3].name, "Ca II K");
  EXPECT_TRUE(std::isnan(l[3].intensity));
  EXPECT_EQ(l[4].name, "");
}

TEST(LineList, ShippedListsByNameJoinedOrAsAFile) {
  // Every shipped list reads, names its lines, and lies in air wavelengths
  // where lamps and CCDs work (the near infrared to 12 000 A).
  ASSERT_GE(shipped_lists().size(), 10u);
  for (const auto& list : shipped_lists()) {
    EXPECT_FALSE(list.lines.empty()) << list.name;
    for (const auto& l : list.lines) {
      EXPECT_FALSE(l.name.empty()) << list.name << " " << l.wavelength;
      EXPECT_GT(l.wavelength, 2000) << list.name;
      EXPECT_LT(l.wavelength, 12000) << list.name;
    }
  }
  const LineListRead joined = load_line_lists(" ne + AR ");
  ASSERT_TRUE(joined.list) << joined.error;
  EXPECT_EQ(joined.list->name, "Ne,Ar");
  EXPECT_FALSE(joined.list->absorption);
  EXPECT_TRUE(std::is_sorted(joined.list->lines.begin(), joined.list->lines.end(),
                             [](const ListLine& a, const ListLine& b) { return a.wavelength < b.wavelength; }));
  const auto has = [&](const char* name) {
    return std::any_of(joined.list->lines.begin(), joined.list->lines.end(), [&](const ListLine& l) { return l.name == name; });
  };
  EXPECT_TRUE(has("Ne I 5852"));
  EXPECT_TRUE(has("Ar II 4880"));
  EXPECT_TRUE(load_line_lists("H").list->absorption);

  const LineListRead unknown = load_line_lists("Ne,Unobtainium");
  EXPECT_FALSE(unknown.list);
  EXPECT_NE(unknown.error.find("no line list \"Unobtainium\" (the lists: Ar, "), std::string::npos) << unknown.error;

  testing::TempDir dir;
  const std::string own = dir.write("own.lst", "# my lamp\n6402.25 Ne I\n6506.53 Ne I\n");
  const LineListRead file = load_line_lists(own);
  ASSERT_TRUE(file.list) << file.error;
  EXPECT_EQ(file.list->lines.size(), 2u);
  EXPECT_FALSE(load_line_lists(dir.path("missing.lst")).list);
}

}  // namespace
}  // namespace prismalux
