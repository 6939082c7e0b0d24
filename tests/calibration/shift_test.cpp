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
  } cases[] = {
      {"the line itself", spectrum({{300.3, 400}, {150, 300}}, 1), 300.3, ShiftFit::Problem::None, 300.3},
      {"moved by 3.7 px", spectrum({{304.0, 400}, {153.7, 300}}, 2), 300.3, ShiftFit::Problem::None, 304.0},
      {"only one channel shows it", spectrum({{305.0, 400}}, 3, true), 300.0, ShiftFit::Problem::None, 305.0},
      {"pure noise", spectrum({}, 4), 300.0, ShiftFit::Problem::NotFound, 0},
      {"a brighter line in the window", spectrum({{300.0, 100}, {318.0, 900}}, 5), 300.0, ShiftFit::Problem::Ambiguous, 0},
      {"outside the data", spectrum({{300.0, 400}}, 6), 640.0, ShiftFit::Problem::Outside, 0},
  };
  for (const auto& c : cases) {
    const ShiftFit f = fit_line_near(c.raw, c.predicted, 25, 1);
    EXPECT_EQ(f.problem, c.problem) << c.name;
    if (c.problem != ShiftFit::Problem::None) {
      EXPECT_FALSE(f.line) << c.name;
      continue;
    }
    ASSERT_TRUE(f.line) << c.name;
    EXPECT_NEAR(f.line->position, c.position, std::max(4 * f.line->error, 0.02)) << c.name;
  }
}

TEST(Shift, ChannelsThatDisagreeAreRefused) {
  SpectrumTable raw = spectrum({{300.0, 400}}, 7);
  // Channel 2's line 2 px away from channel 1's.
  for (int i = 0; i < 600; ++i)
    raw(i, 2) += -400 * std::exp(-0.5 * std::pow((i - 300.0) / 1.8, 2)) + 400 * std::exp(-0.5 * std::pow((i - 302.0) / 1.8, 2));
  EXPECT_EQ(fit_line_near(raw, 300, 25, 1).problem, ShiftFit::Problem::Disagree);
}

}  // namespace
}  // namespace prismalux
