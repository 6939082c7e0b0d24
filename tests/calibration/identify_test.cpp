// Automatic identification: the synthetic lamp family against its truth,
// refusals of what cannot be identified, refining a calibration, and the
// line finder.
#include "calibration/identify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "calibration/identify_limits.h"
#include "calibration/shipped_lists.h"
#include "support/synthetic_lamp.h"

namespace prismalux {
namespace {

LineList list_of(const std::string& name) {
  LineListRead r = load_line_lists(name);
  EXPECT_TRUE(r.list) << r.error;
  return r.list ? *r.list : LineList{};
}

TEST(Identify, TheFamilyNeverAcceptsAWrongSolution) {
  // A subset of the benchmark's family (bench/identify_family): rich lists
  // with the range hint and blind. Every accepted solution must put every
  // sample within 0.3 px of the truth; most must be accepted.
  int cases = 0, correct = 0;
  for (const char* name : {"Ne", "Ar", "Ne,Ar", "Xe", "Kr"}) {
    const LineList full = list_of(name);
    for (std::uint64_t k = 0; k < 6; ++k) {
      const LampCase lamp = make_lamp(1000 + k * 7919 + std::hash<std::string>{}(name), full, name);
      for (const bool blind : {false, true}) {
        IdentifyHint hint;
        if (!blind) hint.range = lamp.range;
        const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
        ++cases;
        if (!id.accepted) {
          EXPECT_NE(id.refusal.code, Refusal::None);
          continue;
        }
        const double worst = worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max));
        EXPECT_LE(worst, 0.3) << name << " case " << k << (blind ? " blind" : " range") << ": " << id.used
                              << " lines, order " << id.order << ", RMS " << id.rms_px << " px, span " << id.span
                              << ", seed " << 1000 + k * 7919 + std::hash<std::string>{}(name);
        if (worst <= 0.3) ++correct;
        EXPECT_LE(id.rms_px, MAX_RMS_FWHM * id.median_fwhm);
        EXPECT_GE(id.used, std::max(id.order + 3, MIN_LINES));
        EXPECT_GE(id.span, MIN_SPAN);
      }
    }
  }
  EXPECT_GE(correct, cases * 6 / 10) << correct << " of " << cases;
}

TEST(Identify, RefusesNoiseAndTheWrongElement) {
  // Noise with a dozen random peaks, and a neon lamp offered lists of other
  // elements: nothing may be accepted.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> where(0, 2047);
  SpectrumTable junk(2048, 2);
  for (int i = 0; i < 2048; ++i) junk(i, 0) = i, junk(i, 1) = 10 + noise(rng);
  for (int k = 0; k < 12; ++k) {
    const double x = where(rng);
    for (int i = 0; i < 2048; ++i) junk(i, 1) += 80 * std::exp(-0.5 * std::pow((i - x) / 1.5, 2));
  }
  for (const char* name : {"Ne,Ar", "Xe"}) {
    IdentifyHint range;
    range.range = std::make_pair(5000.0, 9000.0);
    EXPECT_FALSE(identify_lines(junk, 1, list_of(name), {}).accepted) << name;
    EXPECT_FALSE(identify_lines(junk, 1, list_of(name), range).accepted) << name;
  }
  SpectrumTable flat(500, 2);
  for (int i = 0; i < 500; ++i) flat(i, 0) = i, flat(i, 1) = 3 + noise(rng);
  const Identification none = identify_lines(flat, 1, list_of("Ne"), {});
  EXPECT_FALSE(none.accepted);
  EXPECT_LT(none.detected, 6);

  LampRecipe recipe;
  recipe.min_snr = 100;
  const LampCase neon = make_lamp(77, list_of("Ne"), "Ne", recipe);
  for (const char* wrong : {"Hg", "Xe", "Kr", "He", "Zn"}) {
    const Identification id = identify_lines(neon.raw, 1, list_of(wrong), {});
    EXPECT_FALSE(id.accepted) << wrong << ": " << id.used << " lines, RMS " << id.rms_px;
  }
  IdentifyHint right;
  right.range = neon.range;
  EXPECT_TRUE(identify_lines(neon.raw, 1, neon.given, right).accepted);
}

TEST(Identify, RefinesTheCurrentCalibration) {
  // A rough linear calibration (4 px off and 0.4 % off in dispersion) is
  // refined to the truth.
  LampRecipe recipe;
  recipe.min_snr = 50;
  const LampCase lamp = make_lamp(2024, list_of("Ne,Ar"), "Ne,Ar", recipe);
  IdentifyHint hint;
  hint.current = Relation::linear(lamp.centre + 4, lamp.dispersion * 1.004, lamp.wavelength(lamp.centre));
  const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  EXPECT_EQ(id.hint, "current calibration");
  EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.3);

  // Another order keeps the lines and the gate's judgement; a used line
  // left out is fitted without.
  const auto [xmin, xmax] = raw_span(lamp.raw);
  std::vector<double> x(lamp.raw.rows()), y(lamp.raw.rows());
  for (Eigen::Index i = 0; i < lamp.raw.rows(); ++i) x[i] = lamp.raw(i, 0), y[i] = lamp.raw(i, 1);
  const LineSearch found = find_lines(x, y, 1);
  const Identification two = refit_identification(found, xmin, xmax, lamp.given, id, 2);
  EXPECT_EQ(two.order, 2);
  EXPECT_GE(two.used, id.used - 3);
  Identification fewer = id;
  for (auto& l : fewer.lines)
    if (l.used()) {
      l.use = LineUse::LeftOut;
      break;
    }
  ASSERT_TRUE(fit_used_lines(fewer, id.order));
  EXPECT_EQ(fewer.used, id.used - 1);
}

TEST(Identify, ATableThatRunsBackwards) {
  // The same lamp with its rows upside down (positions falling down the
  // table) is identified to the same relation.
  LampRecipe recipe;
  recipe.min_snr = 80;
  recipe.pixels = 2048;
  const LampCase lamp = make_lamp(31, list_of("Ne,Ar"), "Ne,Ar", recipe);
  IdentifyHint hint;
  hint.range = lamp.range;
  const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  const SpectrumTable reversed = lamp.raw.colwise().reverse();
  const Identification back = identify_lines(reversed, 1, lamp.given, hint);
  ASSERT_TRUE(back.accepted) << static_cast<int>(back.refusal.code);
  EXPECT_EQ(back.used, id.used);
  for (double x : {0.0, 1000.0, 2047.0}) EXPECT_NEAR(back.relation(x), id.relation(x), 1e-6) << x;
}

TEST(FindLines, PeaksAndDipsAtTheirCentres) {
  // Three lines of known centre and width on a sloping continuum with
  // noise; as dips, the same lines upside down.
  const double centres[] = {120.3, 401.75, 803.1}, heights[] = {400, 60, 150};
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0, 2);
  for (const int sgn : {1, -1}) {
    std::vector<double> x(1000), y(1000);
    for (int i = 0; i < 1000; ++i) {
      x[i] = i;
      y[i] = 500 + 0.05 * i + noise(rng);
      for (int k = 0; k < 3; ++k) y[i] += sgn * heights[k] * std::exp(-0.5 * std::pow((i - centres[k]) / 1.7, 2));
    }
    const LineSearch found = find_lines(x, y, sgn);
    ASSERT_EQ(found.lines.size(), 3u) << sgn;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(found.lines[k].position, centres[k], std::max(4 * found.lines[k].error, 0.01)) << k;
      EXPECT_NEAR(found.lines[k].fwhm, 1.7 * 2.3548, 0.4) << k;
    }
    EXPECT_NEAR(found.noise, 2, 0.3);
  }
}

}  // namespace
}  // namespace prismalux
