// Calibration mode 6 in the menu: a lamp identified from a list, the order
// question with dN, the windows, and a refusal that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "calibration/shipped_lists.h"
#include "calibration/calibration.h"
#include "support/scripted.h"
#include "support/scripted_editor.h"
#include "support/synthetic_lamp.h"

namespace prismalux {
namespace {

using testing::Harness;

struct Lamp {
  testing::TempDir dir;
  LampCase lamp;
  std::string file;
  Lamp() {
    LampRecipe recipe;
    recipe.min_snr = 80;
    recipe.pixels = 2048;
    lamp = make_lamp(31, *load_line_lists("Ne,Ar").list, "Ne,Ar", recipe);
    std::string csv = "pixel,counts\n";
    char row[64];
    for (Eigen::Index i = 0; i < lamp.raw.rows(); ++i) {
      std::snprintf(row, sizeof row, "%.0f,%.3f\n", lamp.raw(i, 0), lamp.raw(i, 1));
      csv += row;
    }
    file = dir.write("lamp.csv", csv);
  }
  std::string range() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f-%.0f", lamp.range.first, lamp.range.second);
    return text;
  }
};

const testing::WindowRecord* window(const Harness& h, const std::string& title) {
  for (const auto& w : h.plots.windows)
    if (w.title == title) return &w;
  return nullptr;
}

TEST(Mode6, IdentifiesTheLampAndCalibrates) {
  Lamp l;
  // Mode 6, the list, the range; Enter keeps the order; good; save as FITS.
  Harness h("1\n6\nNe,Ar\n" + l.range() + "\n\ny\n4\nf\ny\n0\n");
  h.run({l.file});
  const std::string out = h.output();
  EXPECT_NE(out.find("Line list (Ne, Ar, Hg, ...; a file; ? lists): "), std::string::npos);
  EXPECT_NE(out.find("Approximate range (A), e.g. 3800-7500 (Enter if unknown): "), std::string::npos);
  EXPECT_EQ(out.find("Refine the current calibration?"), std::string::npos);  // not calibrated yet
  ASSERT_NE(out.find("Identified "), std::string::npos) << out;
  EXPECT_NE(out.find("Number of lines: "), std::string::npos);
  EXPECT_NE(out.find("Order of fitted polynom (<= 5): "), std::string::npos);
  EXPECT_NE(out.find("Is calibration polynom good? (y/n) "), std::string::npos);
  ASSERT_NE(out.find("Calibrated"), std::string::npos) << out;
  // Order kept: the table and each window once.
  EXPECT_EQ(out.find("Identified ", out.find("Identified ") + 1), std::string::npos) << out;
  int calibration_windows = 0;
  for (const auto& w : h.plots.windows) calibration_windows += w.title == "Calibration";
  EXPECT_EQ(calibration_windows, 1);
  // Piped, the menu is the Parts' (mode 6 is taken all the same).
  EXPECT_EQ(out.find("lamp lines from a list (automatic): 6"), std::string::npos);

  ASSERT_TRUE(h.s.ws.calibration);
  const Calibration& c = *h.s.ws.calibration;
  EXPECT_LE(worst_error_px(l.lamp, c.relation, c.valid), 0.3);
  EXPECT_NE(c.how.find("lamp lines identified in the list Ne,Ar: "), std::string::npos) << c.how;
  EXPECT_NE(c.how.find("(mode 6)"), std::string::npos);
  ASSERT_TRUE(h.s.previous);  // mode 5's calibration for the next file
  int named = 0;
  for (const auto& line : c.lines) named += !line.name.empty();
  EXPECT_EQ(named, static_cast<int>(c.lines.size()));

  // The windows: the calibration with every line labelled by its name, and
  // the spectrum in the proposed scale with the list's lines as ticks.
  const auto* cal = window(h, "Calibration");
  ASSERT_TRUE(cal);
  ASSERT_FALSE(cal->point_labels.empty());
  EXPECT_NE(cal->point_labels.front().find("1: "), std::string::npos);
  EXPECT_NE(cal->point_labels.front().find(" I "), std::string::npos) << cal->point_labels.front();
  const auto* ticks = window(h, "Lines of Ne,Ar in the proposed wavelength scale");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->xlabel, "Wavelength (A)");
  EXPECT_FALSE(ticks->live(Style::Black).empty());  // identified lines
  EXPECT_FALSE(ticks->point_labels.empty());

  // The FITS HISTORY says what was identified.
  std::ifstream in(l.dir.path("lamp-spectrum.fits"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("HISTORY prismaLux: lamp lines identified in the list Ne,Ar:"), std::string::npos);
}

TEST(Mode6, OrderQuestionTakesDnAndANewOrder) {
  Lamp l;
  {
    // d1 turns line 1 over (into the fit or out of it); order 3 then fits
    // the lines as they are marked.
    Harness h("1\n6\nNe,Ar\n" + l.range() + "\nd1\n3\ny\n0\n");
    h.run({l.file});
    const std::string out = h.output();
    const bool out_now = out.find("Line 1 is left out of the fit.") != std::string::npos;
    ASSERT_TRUE(out_now || out.find("Line 1 is in the fit again.") != std::string::npos) << out;
    ASSERT_TRUE(h.s.ws.calibration) << out;
    EXPECT_EQ(h.s.ws.calibration->lines.front().used, !out_now);
    if (out_now) {
      EXPECT_EQ(h.s.ws.calibration->lines.front().note, "left out (dN)");
    }
  }
  {
    // Order 2, not good; order 3 (a new order each time: the clipping and
    // the adding of lines again), good.
    Harness h("1\n6\nNe,Ar\n" + l.range() + "\n2\nn\n3\ny\n0\n");
    h.run({l.file});
    const std::string out = h.output();
    EXPECT_NE(out.find("(order 2):"), std::string::npos) << out;
    ASSERT_TRUE(h.s.ws.calibration) << out;
    EXPECT_NE(h.s.ws.calibration->how.find("polynomial of order 3"), std::string::npos) << h.s.ws.calibration->how;
    EXPECT_LE(worst_error_px(l.lamp, h.s.ws.calibration->relation, h.s.ws.calibration->valid), 0.3);
  }
}

TEST(Mode6, ARefineKeepsTheLinesTheUserMarkedBeyondTheList) {
  // Two lines marked with mode 3 at about 20 % and 80 % of the lamp; the
  // list given to the refine ends before the second one. The marked line is
  // taken along, and the relation holds out to it.
  Lamp l;
  LineList all = *load_line_lists("Ne,Ar").list;
  std::erase_if(all.lines, [](const ListLine& l) { return !l.searched; });
  const auto line_near = [&](double x) {
    double best = NAN, at = NAN;
    for (const auto& k : all.lines) {
      double p = x;
      for (int i = 0; i < 30; ++i) p -= (l.lamp.wavelength(p) - k.wavelength) / l.lamp.slope(p);
      // A line standing alone: nothing else listed within 20 px.
      bool alone = true;
      for (const auto& o : all.lines)
        alone = alone && (o.wavelength == k.wavelength || std::fabs(o.wavelength - k.wavelength) > 20 * std::fabs(l.lamp.slope(p)));
      if (alone && std::isfinite(k.intensity) && k.intensity >= 100 && std::fabs(p - x) < 150 && !(std::fabs(p - x) >= std::fabs(at - x)))
        best = k.wavelength, at = p;
    }
    return std::pair{best, at};
  };
  const auto [w1, x1] = line_near(0.2 * 2048);
  const auto [w2, x2] = line_near(0.8 * 2048);
  ASSERT_TRUE(std::isfinite(w1) && std::isfinite(w2));
  const bool rising = l.lamp.dispersion > 0;
  testing::TempDir dir;
  std::string text = "# Ne and Ar, cut before the second marked line\n";
  for (const auto& k : all.lines)
    if (rising ? k.wavelength < w2 - 50 : k.wavelength > w2 + 50)
      text += std::to_string(k.wavelength) + " " + (std::isfinite(k.intensity) ? std::to_string(k.intensity) : "") + "\n";
  const std::string cut = dir.write("cut.txt", text);
  Harness h;
  testing::ScriptedEditor editor({"1", "3", "y", std::to_string(w1), "y", std::to_string(w2), "1", "6", cut, "y", "", "y", "0", "y"});
  h.io.use_line_editor(&editor);
  h.plots.scripts = {{}, testing::click(1, x1 - 10) + testing::click(3, x1 + 10), {},
                     testing::click(1, x2 - 10) + testing::click(3, x2 + 10), {}};
  h.run({l.file});
  const std::string out = h.output();
  char said[64];
  std::snprintf(said, sizeof said, "Your marked line at %.2f A, not in the list, is taken along.", w2);
  EXPECT_NE(out.find(said), std::string::npos) << out;
  ASSERT_TRUE(h.s.ws.calibration) << out;
  bool kept = false;
  for (const auto& line : h.s.ws.calibration->lines) kept = kept || (line.used && std::fabs(line.wavelength - w2) < 1e-6);
  EXPECT_TRUE(kept) << out;
  // The valid range reaches the marked line.
  EXPECT_GE(rising ? h.s.ws.calibration->xmax : -h.s.ws.calibration->xmin, rising ? x2 - 1 : -x2 - 1) << out;
}

TEST(Mode6, RefusalChangesNothingAndListsAreListed) {
  Lamp l;
  // "?" lists the lists, an unknown list is named, then mercury (the wrong
  // element), blind.
  Harness h("1\n6\n?\nUnobtainium\nHg\n\n0\n");
  h.run({l.file});
  const std::string out = h.output();
  EXPECT_NE(out.find("  Ne  "), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot use \"Unobtainium\": no line list \"Unobtainium\""), std::string::npos);
  EXPECT_NE(out.find("No identification: the best candidate matched "), std::string::npos) << out;
  EXPECT_EQ(out.find("Calibrated"), std::string::npos);
  EXPECT_FALSE(h.s.ws.calibrated());
  EXPECT_FALSE(h.s.previous);
}

TEST(Mode6, AtATerminalARefusedCandidateIsShownAndMayBeKept) {
  // Mercury's list on a neon-argon lamp, blind: refused; at a terminal the
  // best candidate is shown marked and may be kept, its calibration saying
  // that it was refused. Any answer but y keeps nothing.
  Lamp l;
  for (const std::string answer : {"n", "", "y"}) {
    Harness h;
    testing::ScriptedEditor editor({"1", "6", "Hg", "", answer, "0", "y"});
    h.io.use_line_editor(&editor);
    h.run({l.file});
    const std::string out = h.output();
    ASSERT_NE(out.find("The best candidate (refused: "), std::string::npos) << out;
    EXPECT_NE(std::find(editor.prompts.begin(), editor.prompts.end(), "Use it anyway? (y/n) "), editor.prompts.end());
    ASSERT_EQ(h.s.ws.calibrated(), answer == "y") << answer << "\n" << out;
    if (answer != "y") {
      EXPECT_NE(out.find("Not calibrated."), std::string::npos) << out;
      continue;
    }
    ASSERT_TRUE(h.s.ws.calibration);
    EXPECT_FALSE(h.s.ws.calibration->refused.empty());
    EXPECT_NE(out.find("Calibrated (refused: " + h.s.ws.calibration->refused + "; kept anyway"), std::string::npos) << out;
    // Both windows marked with the reason, the lines window's caption whole.
    ASSERT_GE(h.plots.windows.size(), 2u);
    for (size_t k = h.plots.windows.size() - 2; k < h.plots.windows.size(); ++k)
      EXPECT_EQ(h.plots.windows[k].caption.rfind("refused: " + h.s.ws.calibration->refused + "\n", 0), 0u)
          << h.plots.windows[k].caption;
    EXPECT_NE(h.plots.windows.back().caption.find("dashed ticks"), std::string::npos) << h.plots.windows.back().caption;
    // The calibration window's hint asks what the console will ask.
    EXPECT_EQ(h.plots.windows[h.plots.windows.size() - 2].hint,
              "q: close, then answer on the console whether to use this refused candidate anyway");
  }
}

}  // namespace
}  // namespace prismalux
