// Automatic identification: the synthetic lamp family against its truth,
// refusals of what cannot be identified, refining a calibration, and the
// line finder.
#include "calibration/identify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "calibration/identify_limits.h"
#include "calibration/identify_report.h"
#include "calibration/identify_steps.h"
#include "calibration/lamp_guess.h"
#include "calibration/polynomial_fit.h"
#include "calibration/shift.h"
#include "calibration/shipped_lists.h"
#include "support/scripted.h"
#include "support/synthetic_lamp.h"

namespace prismalux {
namespace {

using testing::list_of;

// A lamp identified with its range hint, and the worst error (px) of the
// solution inside its valid range.
struct WithRange {
  Identification id;
  double worst = NAN;
};
WithRange identified_with_range(const LampCase& lamp) {
  IdentifyHint hint;
  hint.range = lamp.range;
  WithRange r{identify_lines(lamp.raw, 1, lamp.given, hint)};
  r.worst = worst_error_px(lamp, r.id.relation, std::make_pair(r.id.valid_min, r.id.valid_max));
  return r;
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

TEST(Identify, NoRangeIsPromisedBeyondAnEndItsOwnLinesDoNotConfirm) {
  // A neon lamp at S/N 50 whose bend a parabola follows only between its
  // lines: its outermost lines, left out, are predicted worse than the fit's
  // own estimate says, and the valid range must stop at the lines there
  // (it once reached 100 px beyond them, 0.32 px off).
  const auto [id, worst] = identified_with_range(make_lamp(14789578906984490356ull, list_of("Ne"), "Ne"));
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  EXPECT_LE(worst, 0.3) << "valid " << id.valid_min << "-" << id.valid_max;
}

TEST(Identify, ALoneLineAcrossAGapIsTakenOnlyWhereTheRelationPutsItAlone) {
  // Neon lines at 1 A/px from 5800 to 7400 A (px 1000 to 2600), and beyond
  // a gap of 14 % of the spectrum a single bright line. Where the relation
  // puts Ne I 5400.56, the only list line that close, it is that line and
  // the relation reaches it; 3 px off (across a mosaic's seam, where the
  // relation is another) nothing may be promised across the gap.
  const LineList ne = list_of("Ne");
  for (const double off : {0.0, 3.0}) {
    SpectrumTable raw(2800, 2);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1);
    for (Eigen::Index i = 0; i < raw.rows(); ++i) raw(i, 0) = static_cast<double>(i), raw(i, 1) = 20 + noise(rng);
    const auto add = [&](double x, double height) {
      for (Eigen::Index i = std::max<Eigen::Index>(0, static_cast<Eigen::Index>(x) - 15);
           i < std::min<Eigen::Index>(raw.rows(), static_cast<Eigen::Index>(x) + 15); ++i)
        raw(i, 1) += height * std::exp(-0.5 * std::pow((static_cast<double>(i) - x) / 1.3, 2));
    };
    for (const auto& l : ne.lines)
      if (l.wavelength >= 5800 && l.wavelength <= 7400) add(l.wavelength - 4800, 200 + 20 * std::sqrt(l.intensity));
    add(5400.56 - 4800 + off, 3000);
    IdentifyHint hint;
    hint.range = std::make_pair(4800.0, 7600.0);
    const Identification id = identify_lines(raw, 1, ne, hint);
    ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
    if (off == 0) {
      EXPECT_LT(id.valid_min, 601) << "the lamp's line beyond the gap is not reached";
      EXPECT_NEAR(id.relation(600.56), 5400.56, 0.05);
    } else {
      EXPECT_GT(id.valid_min, 800) << "the valid range reaches across the seam to " << id.valid_min;
    }
  }
}

TEST(Identify, ARivalTheLampSaysIsFarFainterLeavesALineBeyondTheEndAlone) {
  // Ten neon lines at 1 A/px (their centres scattered by 0.3 px) and a
  // bright line beyond them at 6400 A. A second list line 0.5 A from it is
  // a rival when listed as bright as the lamp's lines; listed a thousand
  // times fainter than they show, it could not be that line.
  for (const double rival : {0.1, 100.0}) {
    std::vector<identify_steps::Pair> pairs;
    std::vector<DetectedLine> peaks;
    LineList list;
    for (int k = 1; k <= 10; ++k) {
      const double x = 100.0 * k + (k % 2 ? 0.3 : -0.3);
      peaks.push_back({x, 0.3, 3, 100, 100, false});
      list.lines.push_back({5000.0 + 100 * k, "", 100, "Ne I " + std::to_string(5000 + 100 * k)});
      pairs.push_back({k - 1, k - 1});
    }
    peaks.push_back({1400, 0.05, 3, 1000, 1000, false});
    list.lines.push_back({6400, "", 100, "Ne I 6400"});
    list.lines.push_back({6400.5, "", rival, "Ne I 6400.5"});
    std::vector<double> waves;
    std::vector<int> index;
    for (size_t j = 0; j < list.lines.size(); ++j) waves.push_back(list.lines[j].wavelength), index.push_back(static_cast<int>(j));
    const identify_steps::Search s{peaks, waves, list, 0, 1500, 3, 0, waves, index};
    const identify_steps::Fitted g = identify_steps::fit_pairs(peaks, waves, pairs, 1);
    ASSERT_GT(identify_steps::certain_tolerance(g, nullptr, 1400, INFINITY, 0), 0.5) << "the rival lies within the uncertainty";
    EXPECT_EQ(identify_steps::predicted_alone(s, g, nullptr, {10, 10}), rival < 1) << rival;
  }
}

TEST(Identify, ALineBeyondAGapIsTakenWhereALowerOrderPredictsIt) {
  // Lines from 1000 to 2000 px whose centres wander by a few hundredths
  // of a pixel (blends, as real ones do), and a bright line alone at
  // 400 px. A fourth-order relation follows the wandering and, 600 px out,
  // misses the line by more than its own uncertainty; one order lower,
  // nearly as good over the lines, predicts it: growth takes it.
  const auto lambda = [](double x) { return 5000 + 1.0 * x + 2e-4 * x * x - 3e-8 * x * x * x; };
  std::mt19937_64 rng(41);
  std::normal_distribution<double> scatter(0, 0.03);
  std::vector<DetectedLine> peaks;
  LineList list;
  std::vector<identify_steps::Pair> pairs;
  peaks.push_back({400, 0.02, 3, 5000, 2000, false});
  list.lines.push_back({lambda(400), "", 100, "Ne I far"});
  for (int k = 0; k < 24; ++k) {
    const double x = 1000 + 43.0 * k + (k % 3) * 7;
    const double t = (x - 1500) / 500;
    peaks.push_back({x + 0.05 * (t * t * t * t - 0.2) + scatter(rng), 0.03, 3, 500, 200, false});
    list.lines.push_back({lambda(x), "", 100, "Ne I " + std::to_string(k)});
    pairs.push_back({k + 1, k + 1});
  }
  std::vector<double> waves;
  std::vector<int> index;
  for (size_t j = 0; j < list.lines.size(); ++j) waves.push_back(list.lines[j].wavelength), index.push_back(static_cast<int>(j));
  const identify_steps::Search s{peaks, waves, list, 0, 2100, 3, 0, waves, index};
  const identify_steps::Fitted f = identify_steps::fit_pairs(s, pairs, 4);
  const identify_steps::Fitted next = identify_steps::fit_pairs(s, pairs, 5);
  const identify_steps::Fitted lower = identify_steps::fit_pairs(s, pairs, 3);
  const double slope = f.p(400.5) - f.p(399.5);
  const double e = identify_steps::certain_tolerance(f, &next, 400, INFINITY, 0);
  const double off = std::fabs((lambda(400) - f.p(400)) / slope);
  ASSERT_TRUE(off > e || e > REACH_FWHM * s.fwhm) << "its own relation misses it: off " << off << " px, uncertain by " << e;
  ASSERT_LE(lower.rms_px, LOWER_ORDER_RMS * f.rms_px) << lower.rms_px << " " << f.rms_px;
  std::vector<char> rejected(waves.size(), 0);
  const identify_steps::Fitted grown = identify_steps::reach_out(s, f, rejected);
  EXPECT_TRUE(std::any_of(grown.pairs.begin(), grown.pairs.end(), [](const identify_steps::Pair& p) { return p.peak == 0 && p.line == 0; }))
      << "off " << off << " e " << e;
}

TEST(Identify, ABlindSearchPaysForTheRelationsItToldApartOnce) {
  // The same lamp found with a range and blind, to the same lines: the
  // blind chance is the range's times the ratio of the relations each
  // search tells apart. Blind, the centre's steps shrink with the
  // dispersion (w d), so that over 0.1 to 20 A/px they number
  // R (1/d_lo - 1/d_hi) + 0.8 N ln(d_hi/d_lo) (in px, times N/w^2); counted
  // as the centre's range at the finest dispersion times the dispersion's
  // whole range, they were ln 200 = 5.3 times too many, and solutions
  // found with a range were refused blind.
  LampRecipe recipe;
  recipe.min_snr = 60;
  recipe.pixels = 2048;
  recipe.min_dispersion = 1, recipe.max_dispersion = 3;
  int compared = 0;
  for (const std::uint64_t seed : {2, 5, 9, 12, 16}) {
    const LampCase lamp = make_lamp(seed, list_of("Ne,Ar"), "Ne,Ar", recipe);
    IdentifyHint hint;
    hint.range = lamp.range;
    const Identification with = identify_lines(lamp.raw, 1, lamp.given, hint);
    const Identification blind = identify_lines(lamp.raw, 1, lamp.given, IdentifyHint{});
    if (!with.accepted || !blind.accepted || with.used != blind.used || with.valid_min != blind.valid_min ||
        with.valid_max != blind.valid_max || !(blind.chance < 1e-3 && with.chance > 0))
      continue;
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& l : lamp.given.lines)
      if (l.searched) lo = std::min(lo, l.wavelength), hi = std::max(hi, l.wavelength);
    const double n = 2047;
    const double blind_cells = (hi - lo) * (1 / 0.1 - 1 / 20.0) + 0.8 * n * std::log(200.0);
    const double range_cells = 0.3 * n * std::log(1.3 / 0.75);
    EXPECT_NEAR(std::log(blind.chance / with.chance), std::log(blind_cells / range_cells), 0.05) << seed;
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

TEST(Identify, AGrismWhoseDispersionChangesByAQuarterOrMoreIsFoundBlind) {
  // Neon-argon lamps on grisms whose dispersion changes by 26 to 34 %
  // across 3000 px: found without a hint, right everywhere they promise.
  for (const std::uint64_t seed : {6, 10, 14, 17, 19, 23}) {
    LampRecipe recipe;
    recipe.max_nonlinearity = 0.35;
    recipe.min_snr = 50;
    recipe.pixels = 3000;
    const LampCase lamp = make_lamp(seed, list_of("Ne,Ar"), "Ne,Ar", recipe);
    ASSERT_GE(std::fabs(lamp.nonlinearity), 0.25) << seed;
    const Identification id = identify_lines(lamp.raw, 1, lamp.given, IdentifyHint{});
    ASSERT_TRUE(id.accepted) << seed << ": " << static_cast<int>(id.refusal.code);
    EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.3) << seed;
  }
}

TEST(Identify, HeliumLinesAreNoBlendsOfIonLinesTheLampDoesNotShow) {
  // A helium-argon lamp at 4 A/px that lights no Ar II line, given the
  // whole list: a helium line is left out as a blend only for a neighbour
  // the lamp shows (He I, Ar I) within its width, never for an Ar II line.
  LineList all = list_of("He,Ar");
  std::erase_if(all.lines, [](const ListLine& l) { return !l.searched; });
  LineList shown = all;
  std::erase_if(shown.lines, [](const ListLine& l) { return spectrum_of(l) == "Ar II"; });
  for (const std::uint64_t seed : {1, 3, 6, 9}) {
    LampRecipe recipe;
    recipe.min_dispersion = recipe.max_dispersion = 4;
    recipe.min_snr = 80;
    recipe.pixels = 1200;
    const LampCase lamp = make_lamp(seed, shown, "He,Ar", recipe);
    IdentifyHint hint;
    hint.range = lamp.range;
    const Identification id = identify_lines(lamp.raw, 1, all, hint);
    ASSERT_TRUE(id.accepted) << seed << ": " << static_cast<int>(id.refusal.code);
    int helium = 0;
    for (const auto& l : id.lines) {
      if (l.name.rfind("He I", 0) != 0) continue;
      helium += l.used();
      if (l.use != LineUse::Blend) continue;
      const double width = l.fwhm * std::fabs(lamp.dispersion);
      EXPECT_TRUE(std::any_of(all.lines.begin(), all.lines.end(), [&](const ListLine& n) {
        return n.wavelength != l.wavelength && std::fabs(n.wavelength - l.wavelength) < width && spectrum_of(n) != "Ar II";
      })) << seed << ": " << l.name << " left out as a blend of unlit lines only";
    }
    EXPECT_GE(helium, 3) << seed;
  }
}

TEST(Identify, NineLinesThatNeedACubicAreKept) {
  // Nine bright lines on a relation that bends by 5 px more than any
  // parabola follows: the cubic is found (a parabola while growing threw
  // lines away and the rest was refused).
  const double waves[] = {5852.49, 6143.06, 6402.25, 6598.95, 6929.47, 7032.41, 7245.17, 7438.90, 7535.77};
  LineList list;
  list.name = "nine";
  for (double w : waves) {
    ListLine l;
    l.wavelength = w;
    l.intensity = 1000;
    list.lines.push_back(l);
  }
  const auto x_of = [](double w) {
    const double t = (w - 6700) / 900;
    return 1000 + (w - 6700) / 0.85 + 5 * (t * t * t - 0.6 * t);
  };
  SpectrumTable raw(2100, 2);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1);
  for (Eigen::Index i = 0; i < raw.rows(); ++i) raw(i, 0) = static_cast<double>(i), raw(i, 1) = 20 + noise(rng);
  for (double w : waves)
    for (Eigen::Index i = 0; i < raw.rows(); ++i)
      raw(i, 1) += 2000 * std::exp(-0.5 * std::pow((static_cast<double>(i) - x_of(w)) / 1.5, 2));
  IdentifyHint hint;
  hint.range = std::make_pair(5700.0, 7600.0);
  const Identification id = identify_lines(raw, 1, list, hint);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  EXPECT_GE(id.order, 3);
  for (double w : waves) {
    const double x = x_of(w);
    if (x < id.valid_min || x > id.valid_max) continue;
    EXPECT_NEAR(id.relation(x), w, 0.3 * 0.85) << w;
  }
}

TEST(Identify, LinesThatLieOffTogetherAreNotClippedAway) {
  // Neon at 1 A/px whose relation has a bump of 0.8 px over 200 px in the
  // middle (as at a mosaic's seam): the lines there were clipped one by one
  // and the rest accepted, 0.8 px off. Without the bump: accepted.
  const LineList ne = list_of("Ne");
  for (const double bump : {0.0, 0.8}) {
    const auto x_of = [&](double w) { return w - 5400 + bump * std::exp(-0.5 * std::pow((w - 6500) / 80, 2)); };
    SpectrumTable raw(2300, 2);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 1);
    for (Eigen::Index i = 0; i < raw.rows(); ++i) raw(i, 0) = static_cast<double>(i), raw(i, 1) = 20 + noise(rng);
    for (const auto& l : ne.lines) {
      if (l.wavelength < 5450 || l.wavelength > 7650) continue;
      for (Eigen::Index i = 0; i < raw.rows(); ++i)
        raw(i, 1) += (300 + 30 * std::sqrt(l.intensity)) * std::exp(-0.5 * std::pow((static_cast<double>(i) - x_of(l.wavelength)) / 1.4, 2));
    }
    IdentifyHint hint;
    hint.range = std::make_pair(5400.0, 7700.0);
    const Identification id = identify_lines(raw, 1, ne, hint);
    if (bump == 0) {
      EXPECT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
      continue;
    }
    ASSERT_FALSE(id.accepted);
    EXPECT_EQ(id.refusal.code, Refusal::Bends);
    EXPECT_NEAR(id.refusal.where, x_of(6500), 100);
  }
}

// Real arcs as the gate meets them, each drawn from a list at 1 A/px
// (x = wavelength - 5000) with lines of FWHM 3.3 px: their centres
// scattered as blends and unlisted lines scatter them; a lamp that lights
// less than half the detector (half was needed).
TEST(Identify, RealArcsThatTheGateAccepts) {
  struct Case {
    const char* what;
    const char* list;
    double from, to;      // A: the lines the lamp shows
    double scatter;       // px: standard deviation of the centres
    bool with_hint;
    bool accepted;
  };
  const Case cases[] = {
      {"36 lines whose centres scatter by 0.25 px (0.2 px was the most allowed)", "Ne", 5300, 7300, 0.25, true, true},
      {"a lamp that lights 43 % of the detector", "Ne", 5400, 6400, 0.02, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LineList list = list_of(c.list);
    SpectrumTable raw(2400, 2);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1), jitter(0, 1);
    for (Eigen::Index i = 0; i < raw.rows(); ++i) raw(i, 0) = static_cast<double>(i), raw(i, 1) = 20 + noise(rng);
    for (const auto& l : list.lines) {
      if (l.wavelength < c.from || l.wavelength > c.to) continue;
      const double x = l.wavelength - 5000 + c.scatter * jitter(rng);
      for (Eigen::Index i = 0; i < raw.rows(); ++i)
        raw(i, 1) += (300 + 30 * std::sqrt(l.intensity)) * std::exp(-0.5 * std::pow((static_cast<double>(i) - x) / 1.4, 2));
    }
    IdentifyHint hint;
    if (c.with_hint) hint.range = std::make_pair(4900.0, 7500.0);
    const Identification id = identify_lines(raw, 1, list, hint);
    ASSERT_EQ(id.accepted, c.accepted) << static_cast<int>(id.refusal.code) << " " << id.used << " lines";
    if (!id.accepted) continue;
    for (double x = id.valid_min; x <= id.valid_max; x += 10)
      EXPECT_NEAR(id.relation(x), x + 5000, 0.3 + 2 * c.scatter) << x;
    // The valid range is where the lamp's lines are, not beyond.
    EXPECT_GE(id.valid_min, c.from - 5000 - 0.05 * 2400);
    EXPECT_LE(id.valid_max, c.to - 5000 + 0.05 * 2400);
  }
}

TEST(Identify, CopperArgonAndIronArgonLampsWithTheirLists) {
  // The lamps of the shipped Cu and Fe lists (lines real lamps show), with
  // argon: synthetic lamps drawn from the joined lists are identified, right
  // wherever they promise, with lines of the metal among those used.
  for (const char* lists : {"Cu,Ar", "Fe,Ar"}) {
    const LineList full = list_of(lists);
    const std::string metal = std::string(lists).substr(0, 2);
    ASSERT_TRUE(std::any_of(full.lines.begin(), full.lines.end(),
                            [&](const ListLine& l) { return spectrum_of(l) == metal + " I"; }))
        << lists;
    int accepted = 0, with_metal = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
      LampRecipe recipe;
      recipe.min_snr = 30;
      recipe.min_dispersion = 0.5, recipe.max_dispersion = 3;
      const LampCase lamp = make_lamp(seed * 7877, full, lists, recipe);
      IdentifyHint hint;
      hint.range = lamp.range;
      const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
      if (!id.accepted) continue;
      ++accepted;
      EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.3) << lists << " " << seed;
      with_metal += std::any_of(id.lines.begin(), id.lines.end(),
                                [&](const IdentifiedLine& l) { return l.used() && l.name.rfind(metal + " ", 0) == 0; });
    }
    EXPECT_GE(accepted, 5) << lists;
    EXPECT_GE(with_metal, 1) << lists;
  }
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
  // Refused as mercury, the lamp is named as neon; a lamp that was named
  // ("Ar,Ne") is never offered as the other lamp.
  std::vector<double> x(static_cast<size_t>(neon.raw.rows())), y(x.size());
  for (Eigen::Index i = 0; i < neon.raw.rows(); ++i) x[static_cast<size_t>(i)] = neon.raw(i, 0), y[static_cast<size_t>(i)] = neon.raw(i, 1);
  const LineSearch found = find_lines(x, y, 1);
  const auto as_mercury = guess_lamp(found, x.front(), x.back(), shipped_lists(), "Hg", right);
  ASSERT_TRUE(as_mercury);
  EXPECT_EQ(as_mercury->list, "Ne");
  const auto named = guess_lamp(found, x.front(), x.back(), shipped_lists(), "Ar,Ne", right);
  EXPECT_TRUE(!named || (named->list != "Ne" && named->list != "Ar")) << named->list;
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

// A Ne-Ar lamp of 2048 px from `seed` and its identification with the
// lamp's range.
std::pair<LampCase, Identification> identified_lamp(std::uint64_t seed, double min_snr) {
  LampRecipe recipe;
  recipe.min_snr = min_snr;
  recipe.pixels = 2048;
  LampCase lamp = make_lamp(seed, list_of("Ne,Ar"), "Ne,Ar", recipe);
  IdentifyHint hint;
  hint.range = lamp.range;
  Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
  return {std::move(lamp), std::move(id)};
}

TEST(Identify, ATableThatRunsBackwards) {
  // The same lamp with its rows upside down (positions falling down the
  // table) is identified to the same relation.
  const auto [lamp, id] = identified_lamp(31, 80);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  IdentifyHint hint;
  hint.range = lamp.range;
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

// `y` at `factor` times as many samples (Catmull-Rom cubic), as a camera
// of smaller pixels, or a resampling, gives: lines and noise as smooth.
std::vector<double> resampled(const std::vector<double>& y, int factor) {
  const size_t n = (y.size() - 1) * static_cast<size_t>(factor) + 1;
  std::vector<double> v(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = k / static_cast<size_t>(factor);
    const double t = static_cast<double>(k % static_cast<size_t>(factor)) / factor;
    const double y0 = y[i > 0 ? i - 1 : 0], y1 = y[i], y2 = y[std::min(i + 1, y.size() - 1)], y3 = y[std::min(i + 2, y.size() - 1)];
    v[k] = y1 + 0.5 * t * (y2 - y0 + t * (2 * y0 - 5 * y1 + 4 * y2 - y3 + t * (3 * (y1 - y2) + y3 - y0)));
  }
  return v;
}

TEST(FindLines, ASpectrumSampledFinerThanRecordedFindsTheSameLines) {
  // Twelve lines (FWHM 3 px) on noise of 2, and the same spectrum resampled
  // to 4 and 16 times as many samples (cubic, as a camera of smaller pixels
  // gives: the noise as smooth as a fraction of a line). Its noise is read
  // where the differences stop growing, and the same twelve lines are
  // found ten times the noise or more, at four and sixteen times their
  // positions; the nearest samples' differences alone took the smooth noise
  // for hundreds of lines.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0, 2);
  std::vector<double> y(2000);
  for (int i = 0; i < 2000; ++i) {
    y[i] = 100 + noise(rng);
    for (int k = 0; k < 12; ++k) y[i] += (60 + 40 * k) * std::exp(-0.5 * std::pow((i - 100.3 - 150 * k) / 1.27, 2));
  }
  std::vector<double> x1(y.size());
  for (size_t i = 0; i < x1.size(); ++i) x1[i] = static_cast<double>(i);
  const LineSearch once = find_lines(x1, y, 1);
  ASSERT_EQ(once.lines.size(), 12u);
  EXPECT_EQ(once.pixel, 1);
  EXPECT_EQ(found_lines_table(once)[0].find("recorded pixel"), std::string::npos);
  for (const int factor : {4, 16}) {
    const std::vector<double> v = resampled(y, factor);
    std::vector<double> x(v.size());
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k);
    const LineSearch fine = find_lines(x, v, 1);
    // The noise as the recorded samples have it (between them the
    // interpolation smooths it by a fifth), and the recorded pixel.
    EXPECT_NEAR(fine.noise, once.noise, 0.1 * once.noise) << factor;
    EXPECT_EQ(fine.pixel, factor);
    EXPECT_NE(found_lines_table(fine)[0].find("a recorded pixel is " + std::to_string(factor) + " px"), std::string::npos);
    std::vector<double> at;
    for (const auto& l : fine.lines)
      if (l.snr >= 10) at.push_back(l.position / factor);
    ASSERT_EQ(at.size(), 12u) << factor;
    for (size_t k = 0; k < 12; ++k) EXPECT_NEAR(at[k], once.lines[k].position, 0.1) << factor << " " << k;
  }
}

TEST(FindLines, ZeroedAndClippedLinesAreFoundOnceAtAnySampling) {
  // A line whose core was set to zero, one clipped at the detector's
  // ceiling, a faint one, a narrow bright line (2.6 px) whose three middle
  // samples were zeroed, and two narrow lines 5 px apart; at their own
  // sampling and resampled to 4 times as many samples. Each cut or clipped
  // line is one saturated line at its centre: the tests of a top and of a
  // zeroed core are on recorded pixels, not samples (on samples a cut
  // core's flanks were two narrow lines off its centre), and a narrow line's
  // flanks fall within a pixel inwards, gently outwards (it was lost, or
  // finer sampled two lines). The two narrow lines, each falling alike on
  // both sides, stay two.
  std::mt19937_64 rng(23);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> y(800);
  for (int i = 0; i < 800; ++i) {
    double zeroed = 8000 * std::exp(-0.5 * std::pow((i - 200.5) / 2.5, 2));
    if (std::fabs(i - 200.5) < 2) zeroed = 0;
    const double clipped = std::min(30000 * std::exp(-0.5 * std::pow((i - 400.0) / 2.5, 2)), 9000.0);
    double cut = 40000 * std::exp(-0.5 * std::pow((i - 520.0) / 1.1, 2));
    if (std::fabs(i - 520.0) < 1.5) cut = 0;
    const double pair = 30000 * (std::exp(-0.5 * std::pow((i - 680.0) / 1.1, 2)) + std::exp(-0.5 * std::pow((i - 685.0) / 1.1, 2)));
    y[i] = 20 + noise(rng) + zeroed + clipped + 300 * std::exp(-0.5 * std::pow((i - 300.2) / 2.0, 2)) + cut + pair;
    if (clipped >= 9000) y[i] = 9020;  // the ceiling
  }
  // (The clipped top, interpolated, may be measured as a line.)
  const struct {
    double at, within;
    int saturated;  // 1, 0, or -1: either
  } want[] = {{200.5, 0.6, 1}, {300.2, 0.05, 0}, {400.0, 0.6, -1}, {520.0, 0.5, 1}, {680.0, 0.3, 0}, {685.0, 0.3, 0}};
  for (const int factor : {1, 4}) {
    const std::vector<double> v = factor == 1 ? y : resampled(y, factor);
    std::vector<double> x(v.size());
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k) / factor;
    const LineSearch found = find_lines(x, v, 1);
    EXPECT_EQ(found.pixel, 1) << factor;
    std::string seen;
    for (const auto& l : found.lines) seen += std::to_string(l.position) + (l.saturated ? "s " : " ");
    ASSERT_EQ(found.lines.size(), std::size(want)) << factor << ": " << seen;
    for (size_t k = 0; k < std::size(want); ++k) {
      EXPECT_NEAR(found.lines[k].position, want[k].at, want[k].within) << factor << ": " << seen;
      if (want[k].saturated >= 0) {
        EXPECT_EQ(found.lines[k].saturated, want[k].saturated == 1) << factor << ": " << seen;
      }
    }
  }
}

TEST(Identify, ALampSampledFinerThanRecordedIsIdentifiedAlike) {
  // Synthetic lamps, and each resampled to 4 times as many samples: the
  // same lines used at four times their positions, the same relation. The
  // limits set in pixels (the RMS a solution may leave, the floors of a
  // bend and of a line's error, the certainty of the valid range) are of
  // recorded pixels; in samples they refused every resampled lamp.
  for (const std::uint64_t seed : {3, 8, 21}) {
    LampRecipe recipe;
    recipe.min_snr = 60;
    recipe.min_fwhm = 2.5, recipe.max_fwhm = 4;
    recipe.pixels = 1500;
    const LampCase lamp = make_lamp(seed, list_of("Ne,Ar"), "Ne,Ar", recipe);
    IdentifyHint hint;
    hint.range = lamp.range;
    const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
    ASSERT_TRUE(id.accepted) << seed << " " << static_cast<int>(id.refusal.code);
    std::vector<double> y(static_cast<size_t>(lamp.raw.rows()));
    for (size_t i = 0; i < y.size(); ++i) y[i] = lamp.raw(static_cast<Eigen::Index>(i), 1);
    const std::vector<double> v = resampled(y, 4);
    SpectrumTable fine(static_cast<Eigen::Index>(v.size()), 2);
    for (size_t k = 0; k < v.size(); ++k) fine(static_cast<Eigen::Index>(k), 0) = static_cast<double>(k), fine(static_cast<Eigen::Index>(k), 1) = v[k];
    IdentifyHint fine_hint;
    fine_hint.range = lamp.range;
    const Identification f = identify_lines(fine, 1, lamp.given, fine_hint);
    ASSERT_TRUE(f.accepted) << seed << " " << static_cast<int>(f.refusal.code) << " " << f.refusal.value << " " << f.refusal.limit;
    EXPECT_EQ(f.pixel, 4) << seed;
    EXPECT_NEAR(f.used, id.used, std::max(2.0, 0.1 * id.used)) << seed;
    for (double x = 0; x < 1500; x += 100) {
      if (x < id.valid_min || x > id.valid_max) continue;
      EXPECT_NEAR(f.relation(4 * x), id.relation(x), 0.2 * std::fabs(lamp.dispersion)) << seed << " at " << x;
    }
    EXPECT_LT(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.5) << seed;
  }
}

TEST(FindLines, BrightSaturatedAndZeroedLinesFoundOnce) {
  // A very bright line whose wings carry noise bumps of 5 times the noise
  // (at S/N 5000 a Poisson wing is noisy), a line clipped at the
  // detector's ceiling (a flat top of 7 samples), and one whose core was
  // set to zero: each found once, at its centre; a faint isolated line
  // beside them is found too.
  std::mt19937_64 rng(17);
  std::normal_distribution<double> noise(0, 1);
  const int n = 1200;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = i;
    const double bright = 5000 * std::exp(-0.5 * std::pow((i - 300.4) / 2.0, 2));
    // Bumps of 5 sigma in the wing, every 4 px out to 30 px.
    const double d = std::fabs(i - 300.4);
    const double bump = d > 6 && d < 30 && i % 4 == 0 ? 5 : 0;
    const double clipped = 30000 * std::exp(-0.5 * std::pow((i - 600.0) / 2.5, 2));
    double zeroed = 8000 * std::exp(-0.5 * std::pow((i - 900.5) / 2.5, 2));
    if (std::fabs(i - 900.5) < 2) zeroed = -20;
    y[i] = 20 + noise(rng) + bright + bump + clipped + zeroed + 60 * std::exp(-0.5 * std::pow((i - 1050.2) / 2.0, 2));
    y[i] = std::min(y[i], 9000.0);  // the detector's ceiling
  }
  const LineSearch found = find_lines(x, y, 1);
  ASSERT_EQ(found.lines.size(), 4u) << [&] { std::string s; for (const auto& l : found.lines) s += std::to_string(l.position) + (l.saturated ? "s " : " "); return s; }();
  EXPECT_NEAR(found.lines[0].position, 300.4, 0.05);
  EXPECT_FALSE(found.lines[0].saturated);
  EXPECT_NEAR(found.lines[1].position, 600.0, 0.6);
  EXPECT_TRUE(found.lines[1].saturated);
  EXPECT_NEAR(found.lines[2].position, 900.5, 0.6);
  EXPECT_TRUE(found.lines[2].saturated);
  EXPECT_NEAR(found.lines[3].position, 1050.2, 0.1);
}

TEST(Identify, AHeliumLampIsIdentifiedToItsNearInfraredLine) {
  // A He-Ar lamp from 5600 Å on that, as real ones do, shows beyond Ar I
  // 9785 only He I 10830 (a triplet no lamp spectrum resolves): the list
  // holds it, and the valid range reaches it (it stopped at Ar I 9785).
  const LineList list = list_of("He,Ar");
  const auto lambda = [](double x) { return 5600 + 3.2 * x + 3e-5 * x * x; };
  std::mt19937_64 rng(29);
  std::normal_distribution<double> noise(0, 2);
  SpectrumTable lamp(2048, 2);
  for (int i = 0; i < 2048; ++i) lamp(i, 0) = i, lamp(i, 1) = 50 + noise(rng);
  std::vector<std::pair<double, double>> lines;  // Å, height
  for (const ListLine& l : list.lines)
    if (l.searched && l.wavelength <= 9800 && std::isfinite(l.intensity)) lines.push_back({l.wavelength, 40 * std::sqrt(l.intensity)});
  lines.push_back({10830.17, 40 * std::sqrt(500.0)});
  double at_10830 = 0;
  for (const auto& [w, h] : lines) {
    double x = (w - 5600) / 3.2;
    for (int k = 0; k < 20; ++k) x -= (lambda(x) - w) / (3.2 + 6e-5 * x);
    if (w > 10800) at_10830 = x;
    for (int i = std::max(0, static_cast<int>(x) - 15); i < std::min(2048, static_cast<int>(x) + 16); ++i)
      lamp(i, 1) += h * std::exp(-0.5 * std::pow((i - x) / 1.5, 2));
  }
  IdentifyHint hint;
  hint.range = std::make_pair(lambda(0) - 300, lambda(2047) + 400);
  const Identification id = identify_lines(lamp, 1, list, hint);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code) << " " << id.refusal.value << " " << id.refusal.limit << " used " << id.used;
  EXPECT_GE(id.valid_max, at_10830 - 0.5) << id.valid_max;
  EXPECT_NEAR(id.relation(at_10830), 10830.17, 0.2 * 3.2);
}

TEST(Identify, AListSpacedEvenlyGivesNoAnswerOnlyAGuess) {
  // Lines every 20 Å, found every 20 px: the same lines fit as well one,
  // two or four list lines over, so no shift can be told from another.
  LineList comb;
  comb.name = "comb";
  for (int k = 0; k < 150; ++k) comb.lines.push_back({3500.0 + 20 * k, "", NAN, ""});
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> brightness(200, 2000);
  std::normal_distribution<double> noise(0, 2);
  SpectrumTable lamp(2048, 2);
  for (int i = 0; i < 2048; ++i) lamp(i, 0) = i, lamp(i, 1) = 20 + noise(rng);
  for (const ListLine& l : comb.lines) {
    const double x = (l.wavelength - 4010) / 1.0;  // 1 Å per pixel
    if (x < -5 || x > 2052) continue;
    const double a = brightness(rng);
    for (int i = 0; i < 2048; ++i) lamp(i, 1) += a * std::exp(-0.5 * std::pow((i - x) / 1.3, 2));
  }
  IdentifyHint hint;
  hint.range = std::make_pair(4010.0, 6057.0);
  const Identification id = identify_lines(lamp, 1, comb, hint);
  EXPECT_FALSE(id.accepted) << id.relation.coef.back();
  EXPECT_EQ(id.refusal.code, Refusal::Ambiguous) << static_cast<int>(id.refusal.code);
}

TEST(Identify, IonisedLinesTheLampDoesNotShowDoNotHideItsPattern) {
  // Hg-Cd-Ar lamps that light no Ar II line, given a list in which the
  // Ar II lines are listed twenty times brighter than they are: the bright
  // listed lines that are not there make false patterns (these three lamps
  // were refused before the neutral lines were searched alone).
  const LineList all = *load_line_lists("Hg,Cd,Ar").list;
  LineList shown = all;
  std::erase_if(shown.lines, [](const ListLine& l) { return spectrum_of(l) == "Ar II"; });
  for (const std::uint64_t seed : {3, 117, 123}) {
    LampRecipe recipe;
    recipe.min_snr = 50;
    recipe.max_nonlinearity = 0.3;
    recipe.pixels = 3000;
    const LampCase lamp = make_lamp(seed, shown, "Hg,Cd,Ar", recipe);
    LineList given = all;
    for (auto& l : given.lines)
      if (spectrum_of(l) == "Ar II") l.intensity *= 20;
    IdentifyHint hint;
    hint.range = lamp.range;
    const Identification id = identify_lines(lamp.raw, 1, given, hint);
    ASSERT_TRUE(id.accepted) << seed << ": " << static_cast<int>(id.refusal.code) << " used " << id.used << " span " << id.span << " rms " << id.rms_px;
    EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.5) << seed;
  }
}

TEST(Identify, ABlindSolutionOfPartOfALampGrowsWithItsNeutralLines) {
  // An Hg-Ar lamp that lights no Ar II line, found blind: the whole list
  // gave 21 lines over 57 % of it, the neutral lines alone no solution at
  // the blind search's size; grown with the neutral lines from the
  // solution found (as a calibration's refine grows it), 30 lines over 91 %.
  const LineList all = list_of("Hg,Ar");
  LineList shown = all;
  std::erase_if(shown.lines, [](const ListLine& l) { return spectrum_of(l) == "Ar II"; });
  LampRecipe recipe;
  recipe.min_dispersion = 1.5, recipe.max_dispersion = 4;
  recipe.pixels = 2048;
  recipe.max_nonlinearity = 0.15;
  LampCase lamp = make_lamp(94, shown, "Hg,Ar", recipe);
  const Identification id = identify_lines(lamp.raw, 1, all, IdentifyHint{});
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  EXPECT_GE(id.valid_max - id.valid_min, 0.85 * 2047) << id.valid_min << " - " << id.valid_max;
  EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.3);
}

TEST(Identify, ALampsCalibrationMeasuresItsLinesForShiftsAsPeaks) {
  // The lines of a lamp are peaks: measured as such for later shifts, at
  // the positions the nearer of both kinds gives.
  const auto [lamp, id] = identified_lamp(77, 60);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  const Calibration c = identification_calibration(id, lamp.raw, "lamp.csv", lamp.given, "");
  Calibration either = c;
  for (auto& l : either.lines) l.shift_position = NAN;
  add_shift_positions(either, lamp.raw);
  int measured = 0;
  for (size_t k = 0; k < c.lines.size(); ++k) {
    EXPECT_EQ(std::isfinite(c.lines[k].shift_position), std::isfinite(either.lines[k].shift_position)) << k;
    if (!std::isfinite(c.lines[k].shift_position)) continue;
    ++measured;
    EXPECT_FALSE(c.lines[k].shift_dip) << k;
    EXPECT_EQ(c.lines[k].shift_position, either.lines[k].shift_position) << k;
    EXPECT_EQ(c.lines[k].shift_neighbour, either.lines[k].shift_neighbour) << k;
  }
  EXPECT_GE(measured, id.used / 2);
}

TEST(Identify, ASparseLampIsPromisedOnlyWhereItsLinesAre) {
  // A neon lamp whose lines stop at 80 % of the detector (the list has
  // none beyond): accepted with a valid range that stops there, which the
  // calibration file keeps.
  LampRecipe recipe;
  recipe.min_snr = 100;
  recipe.pixels = 2048;
  LampCase lamp = make_lamp(2029, list_of("Ne"), "Ne", recipe);
  const double cut = lamp.wavelength(0.8 * 2047);
  LineList given = lamp.given;
  std::erase_if(given.lines, [&](const ListLine& l) { return (l.wavelength - cut) * lamp.dispersion > 0; });
  for (Eigen::Index i = static_cast<Eigen::Index>(0.8 * 2047); i < lamp.raw.rows(); ++i) lamp.raw(i, 1) = 10;
  IdentifyHint hint;
  hint.range = lamp.range;
  const Identification id = identify_lines(lamp.raw, 1, given, hint);
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  EXPECT_LE(id.valid_max, 0.8 * 2047 + 0.03 * 2047);
  EXPECT_GE(id.valid_max - id.valid_min, 0.5 * 2047);
  EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.3);
  const Calibration c = identification_calibration(id, lamp.raw, "lamp.csv", given, "");
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.valid->second, id.valid_max);
  EXPECT_NE(c.how.find("extrapolated beyond"), std::string::npos) << c.how;
}

// `raw` as the same setup gives it another night: moved by `shift` px and
// stretched by `stretch` about `centre` (x_new = centre + (x - centre)(1 +
// stretch) + shift), with new noise of standard deviation 1.
SpectrumTable moved_lamp(const SpectrumTable& raw, double shift, double stretch, double centre, std::uint64_t seed) {
  SpectrumTable moved = raw;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  for (Eigen::Index i = 0; i < moved.rows(); ++i) {
    const double u = centre + (static_cast<double>(i) - shift - centre) / (1 + stretch);
    const Eigen::Index j = static_cast<Eigen::Index>(std::floor(u));
    const double f = u - static_cast<double>(j);
    moved(i, 1) = j >= 0 && j + 1 < raw.rows() ? raw(j, 1) * (1 - f) + raw(j + 1, 1) * f : raw(0, 1);
    moved(i, 1) += noise(rng);
  }
  return moved;
}

LineSearch lines_in(const SpectrumTable& table) {
  std::vector<double> x(static_cast<size_t>(table.rows())), y(x.size());
  for (Eigen::Index i = 0; i < table.rows(); ++i) x[static_cast<size_t>(i)] = table(i, 0), y[static_cast<size_t>(i)] = table(i, 1);
  return find_lines(x, y, 1);
}

TEST(Identify, AnEndItsNeighboursPredictLooselyIsKeptWhereNoOtherListLineIsNear) {
  // A krypton lamp whose outermost lines the others predict only to about
  // a width (a cubic beyond its lines), each the only list line that
  // close: they were peeled off one by one, leaving 37 % of the spectrum
  // (refused); kept, the solution holds three quarters of it.
  const auto [id, worst] = identified_with_range(make_lamp(17368119805315428534ull, list_of("Kr"), "Kr"));
  ASSERT_TRUE(id.accepted) << static_cast<int>(id.refusal.code);
  EXPECT_GE(id.span, 0.7);
  EXPECT_LE(worst, 0.3);
}

TEST(Identify, AReferenceOfTheSameSetupIsFoundAgainMovedAndStretched) {
  // A lamp identified once; the same lamp moved by 37.5 px and stretched
  // by 1.5 % with new noise is re-identified from that calibration to the
  // reference moved the same way; a lamp of another grating is not.
  LampRecipe recipe;
  recipe.min_snr = 80;
  recipe.pixels = 2048;
  recipe.max_nonlinearity = 0.02;
  const LineList ne_ar = list_of("Ne,Ar");
  const LampCase lamp = make_lamp(4040, ne_ar, "Ne,Ar", recipe);
  IdentifyHint hint;
  hint.range = lamp.range;
  const Identification first = identify_lines(lamp.raw, 1, lamp.given, hint);
  ASSERT_TRUE(first.accepted);
  const Calibration reference = identification_calibration(first, lamp.raw, "lamp.csv", lamp.given, "");

  const double shift = 37.5, stretch = 0.015, c = 1023.5;
  const LineSearch found = lines_in(moved_lamp(lamp.raw, shift, stretch, c, 8));
  const LikeMatch m = match_reference(found, 0, 2047, reference);
  ASSERT_TRUE(m.significant) << m.matched << " of " << m.reference_lines;
  EXPECT_NEAR(m.shift_px, shift, 1.0);
  EXPECT_NEAR(m.stretch, stretch, 0.002);
  const Identification again = reidentify(found, 0, 2047, reference, lamp.given, m);
  ASSERT_TRUE(again.accepted) << static_cast<int>(again.refusal.code);
  EXPECT_EQ(again.order, first.order);
  // The move as the lines give it, finer than the search's step.
  EXPECT_NEAR(again.moved_shift_px, shift, 0.1);
  EXPECT_NEAR(again.moved_stretch, stretch, 2e-4);
  double worst = 0;
  for (double xn = std::max(again.valid_min, 0.0); xn <= again.valid_max; xn += 1) {
    const double u = c + (xn - shift - c) / (1 + stretch);
    if (u < first.valid_min || u > first.valid_max) continue;
    worst = std::max(worst, std::fabs(again.relation(xn) - first.relation(u)) / std::fabs(lamp.slope(u)) * (1 + stretch));
  }
  EXPECT_LE(worst, 0.1);

  // Another grating (twice the dispersion): its lines are not found.
  LampRecipe other = recipe;
  other.min_dispersion = other.max_dispersion = 2 * std::fabs(lamp.dispersion);
  const LampCase coarse = make_lamp(4041, ne_ar, "Ne,Ar", other);
  EXPECT_FALSE(match_reference(lines_in(coarse.raw), 0, 2047, reference).significant);
}

TEST(Identify, AReferenceThatNoPolynomialOfItsOrderFollowsIsFoundAgainAsItWas) {
  // A grism whose relation wanders by 0.18 px about any polynomial (three
  // waves across the detector), calibrated once as the polynomial
  // calibration does (every line weighted alike). Moved and stretched, the
  // lines found again must give that calibration moved, not a polynomial
  // refitted to them: weighted otherwise and with lines lost at an end,
  // that follows the wander elsewhere (0.08 px off here).
  LampRecipe recipe;
  recipe.min_snr = 80;
  recipe.pixels = 2048;
  recipe.max_nonlinearity = 0.02;
  const LampCase lamp = make_lamp(4040, list_of("Ne,Ar"), "Ne,Ar", recipe);
  const double A = 0.18;
  SpectrumTable wandering = lamp.raw;
  for (Eigen::Index i = 0; i < wandering.rows(); ++i) {
    const double u = static_cast<double>(i) + A * std::sin(2 * M_PI * 3 * static_cast<double>(i) / 2048);
    const Eigen::Index j = std::clamp<Eigen::Index>(static_cast<Eigen::Index>(std::floor(u)), 0, lamp.raw.rows() - 2);
    const double f = u - static_cast<double>(j);
    wandering(i, 1) = lamp.raw(j, 1) * (1 - f) + lamp.raw(j + 1, 1) * f;
  }
  IdentifyHint hint;
  hint.range = lamp.range;
  const Identification first = identify_lines(lamp.raw, 1, lamp.given, hint);
  ASSERT_TRUE(first.accepted);
  // Its lines where the wander puts them, measured there.
  Calibration reference = identification_calibration(first, wandering, "lamp.csv", lamp.given, "");
  const LineSearch seen = lines_in(wandering);
  std::vector<double> x, w;
  for (auto& l : reference.lines) {
    double at = l.position;
    for (int k = 0; k < 20; ++k) at = l.position - A * std::sin(2 * M_PI * 3 * at / 2048);
    const auto near = std::min_element(seen.lines.begin(), seen.lines.end(), [&](const DetectedLine& a, const DetectedLine& b) {
      return std::fabs(a.position - at) < std::fabs(b.position - at);
    });
    l.used = l.used && std::fabs(near->position - at) < 0.5;
    l.position = near->position;
    if (l.used) x.push_back(l.position), w.push_back(l.wavelength);
  }
  ASSERT_GE(x.size(), 20u);
  const PolynomialFit alike = fit_polynomial(x, w, first.order);
  reference.relation.coef.assign(alike.p.scaled_coef.data(), alike.p.scaled_coef.data() + alike.p.scaled_coef.size());
  reference.relation.x0 = alike.p.shift;
  reference.relation.scale = alike.p.scale;
  reference.relation.shift = 0;
  reference.valid.reset();

  for (const double shift : {-45.0, 30.0}) {
    const double stretch = shift < 0 ? 0.012 : -0.018, c = 1023.5;
    const LineSearch found = lines_in(moved_lamp(wandering, shift, stretch, c, 9));
    const LikeMatch m = match_reference(found, 0, 2047, reference);
    ASSERT_TRUE(m.significant) << shift;
    const Identification again = reidentify(found, 0, 2047, reference, lamp.given, m);
    ASSERT_TRUE(again.accepted) << shift << ": " << static_cast<int>(again.refusal.code);
    double worst = 0;
    for (double xn = again.valid_min; xn <= again.valid_max; xn += 1) {
      const double u = c + (xn - shift - c) / (1 + stretch);
      worst = std::max(worst, std::fabs(again.relation(xn) - reference.relation(u)) / std::fabs(lamp.slope(u)) * (1 + stretch));
    }
    EXPECT_LE(worst, 0.05) << shift;
    EXPECT_GE(again.valid_max - again.valid_min, 0.7 * 2048) << shift;
  }
}

TEST(Identify, LinesOnlyToBeMatchedNeitherHideThePatternNorMakeTheListLookDense) {
  // Neon lamps whose list carries, out of the pattern search, 40 extra
  // lines per 100 Å that the lamps do not show (a list completed with every
  // line some lamp once showed): identified as with the neon list alone.
  // Searched, so dense a list hides the lamps' triples and makes any match
  // look like chance (refused).
  for (const std::uint64_t seed : {11, 12, 13}) {
    LampRecipe recipe;
    recipe.min_snr = 100;
    recipe.pixels = 2048;
    const LampCase lamp = make_lamp(seed, list_of("Ne"), "Ne", recipe);
    LineList given = lamp.given;
    const double lo = std::min(lamp.range.first, lamp.range.second), hi = std::max(lamp.range.first, lamp.range.second);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> anywhere(lo, hi);
    for (int k = 0; k < static_cast<int>(0.4 * (hi - lo)); ++k) {
      ListLine extra{anywhere(rng), "Ne I", 1000, "Ne I"};
      extra.searched = false;
      given.lines.push_back(extra);
    }
    IdentifyHint hint;
    hint.range = lamp.range;
    const Identification alone = identify_lines(lamp.raw, 1, lamp.given, hint);
    const Identification id = identify_lines(lamp.raw, 1, given, hint);
    ASSERT_TRUE(alone.accepted) << seed;
    ASSERT_TRUE(id.accepted) << seed << ": " << static_cast<int>(id.refusal.code);
    EXPECT_GE(id.valid_max - id.valid_min, 0.9 * (alone.valid_max - alone.valid_min)) << seed;
    EXPECT_LE(worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)), 0.3) << seed;
    for (auto& l : given.lines) l.searched = true;
    EXPECT_FALSE(identify_lines(lamp.raw, 1, given, hint).accepted) << seed;
  }
}

}  // namespace
}  // namespace prismalux
