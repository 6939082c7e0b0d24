// A shift measured on a named line without a dialogue: found where it is,
// refused where it is not, ambiguous or outside the data.
#include "calibration/shift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace prismalux {
namespace {

// 600 px, noise of 1, lines (centre px, height) in every channel; channel
// 2 without the lines when `blue_dark`.
SpectrumTable spectrum(const std::vector<std::pair<double, double>>& lines, std::uint64_t seed, bool blue_dark = false) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  SpectrumTable t(600, 3);
  for (int i = 0; i < 600; ++i) {
    t(i, 0) = i;
    for (int c = 1; c <= 2; ++c) {
      double v = 50 + noise(rng);
      if (!(blue_dark && c == 2))
        for (const auto& [x, h] : lines) v += h * std::exp(-0.5 * std::pow((i - x) / 1.8, 2));
      t(i, c) = v;
    }
  }
  return t;
}

TEST(Shift, TheNamedLineOrARefusal) {
  const struct {
    const char* name;
    SpectrumTable raw;
    double predicted;
    ShiftFit::Problem problem;
    double position;  // when found
    double search = 25;
  } cases[] = {
      {"the line itself", spectrum({{300.3, 400}, {150, 300}}, 1), 300.3, ShiftFit::Problem::None, 300.3},
      {"moved by 3.7 px", spectrum({{304.0, 400}, {153.7, 300}}, 2), 300.3, ShiftFit::Problem::None, 304.0},
      {"only one channel shows it", spectrum({{305.0, 400}}, 3, true), 300.0, ShiftFit::Problem::None, 305.0},
      {"pure noise", spectrum({}, 4), 300.0, ShiftFit::Problem::NotFound, 0},
      {"a brighter line farther away", spectrum({{300.0, 100}, {318.0, 900}}, 5), 300.0, ShiftFit::Problem::None, 300.0},
      {"a brighter line on its wing", spectrum({{300.0, 300}, {307.5, 900}}, 5), 300.0, ShiftFit::Problem::Loose, 0},
      {"cut off by the data's end", spectrum({{597.0, 400}}, 6), 590.0, ShiftFit::Problem::Edge, 0},
      {"outside the data", spectrum({{300.0, 400}}, 6), 640.0, ShiftFit::Problem::Outside, 0},
      {"a search narrower than the line", spectrum({{301.5, 400}}, 8), 300.0, ShiftFit::Problem::None, 301.5, 2},
      {"beyond a narrow search", spectrum({{304.0, 400}}, 8), 300.0, ShiftFit::Problem::NotFound, 0, 2},
  };
  for (const auto& c : cases) {
    const ShiftFit f = fit_line_near(c.raw, c.predicted, c.search, ShiftLook::Peak);
    EXPECT_EQ(f.problem, c.problem) << c.name;
    if (c.problem != ShiftFit::Problem::None) {
      EXPECT_FALSE(f.line) << c.name;
      continue;
    }
    ASSERT_TRUE(f.line) << c.name;
    EXPECT_NEAR(f.line->position, c.position, std::max(4 * f.line->error, 0.02)) << c.name;
  }
}

TEST(Shift, AnEmissionLineIsMeasuredAsAPeakNeverAsTheTroughBesideIt) {
  // Lines at 280, 300 and 322 px: between them the spectrum falls to the
  // continuum, which a search for dips takes for a line.
  const std::vector<std::pair<double, double>> lines = {{280, 600}, {300, 300}, {322, 600}};
  const SpectrumTable lamp = spectrum(lines, 11);
  Calibration c = new_calibration(Relation::linear(0, 2, 4000), lamp, "lamp.csv", "test");
  for (const auto& [x, h] : lines) c.lines.push_back({x, NAN, 4000 + 2 * x, "", 0.0, true, {}});
  add_shift_positions(c, lamp);
  for (const auto& l : c.lines) {
    EXPECT_TRUE(std::isfinite(l.shift_position)) << l.position;
    EXPECT_FALSE(l.shift_dip) << l.position;
  }
  const ShiftFit peak = fit_line_near(lamp, c.lines[1].shift_position, 25, ShiftLook::Peak);
  ASSERT_TRUE(peak.line);
  EXPECT_EQ(peak.line->position, c.lines[1].shift_position);
  // As a dip it is not there: what is found is no line at 300.
  const ShiftFit dip = fit_line_near(lamp, 300, 25, ShiftLook::Dip);
  EXPECT_TRUE(!dip.line || std::fabs(dip.line->position - 300) > 2);
  // An absorption line is stored as a dip and found as one.
  SpectrumTable star = spectrum({}, 12);
  for (int i = 0; i < 600; ++i) star(i, 1) = star(i, 2) = 500 + star(i, 1) - 200 * std::exp(-0.5 * std::pow((i - 250.4) / 3.0, 2));
  Calibration s = new_calibration(Relation::linear(0, 2, 4000), star, "star.csv", "test");
  s.lines.push_back({250.4, NAN, 4500.8, "", 0.0, true, {}});
  add_shift_positions(s, star);
  EXPECT_TRUE(s.lines[0].shift_dip);
  EXPECT_NEAR(s.lines[0].shift_position, 250.4, 0.1);
}

TEST(Shift, ChannelsThatDisagreeAreRefused) {
  SpectrumTable raw = spectrum({{300.0, 400}}, 7);
  // Channel 2's line 2 px away from channel 1's.
  for (int i = 0; i < 600; ++i)
    raw(i, 2) += -400 * std::exp(-0.5 * std::pow((i - 300.0) / 1.8, 2)) + 400 * std::exp(-0.5 * std::pow((i - 302.0) / 1.8, 2));
  EXPECT_EQ(fit_line_near(raw, 300, 25, ShiftLook::Peak).problem, ShiftFit::Problem::Disagree);
}

TEST(Shift, MeasuredFromWhereTheSameFitFoundTheLineOnTheCalibrationsSpectrum) {
  // A calibration whose lines were fitted otherwise (their positions 0.12
  // px off the shift's own fit): an identical copy reads no shift on any
  // line, a copy moved by 3.7 px reads 3.7 on every line.
  const std::vector<std::pair<double, double>> lines = {{100.4, 300}, {250.0, 500}, {420.7, 250}};
  const SpectrumTable lamp = spectrum(lines, 9);
  Calibration c = new_calibration(Relation::linear(0, 2, 4000), lamp, "lamp.csv", "test");
  for (const auto& [x, h] : lines) c.lines.push_back({x + 0.12, NAN, 4000 + 2 * x, "", 0.0, true, {}});
  add_shift_positions(c, lamp);
  std::vector<std::pair<double, double>> moved_lines = lines;
  for (auto& l : moved_lines) l.first += 3.7;
  const SpectrumTable moved = spectrum(moved_lines, 10);
  for (const auto& l : c.lines) {
    const auto stored = stored_shift_position(c, l.wavelength);
    ASSERT_TRUE(stored) << l.wavelength;
    const ShiftFit same = fit_line_near(lamp, *stored, 25, ShiftLook::Peak);
    ASSERT_TRUE(same.line);
    EXPECT_EQ(same.line->position - *stored, 0.0) << l.wavelength;
    const ShiftFit shifted = fit_line_near(moved, *stored, 25, ShiftLook::Peak);
    ASSERT_TRUE(shifted.line);
    EXPECT_NEAR(shifted.line->position - *stored, 3.7, 4 * shifted.line->error + 0.01) << l.wavelength;
  }
}

}  // namespace
}  // namespace prismalux
