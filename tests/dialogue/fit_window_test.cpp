// The fit window: a line fitted where it was marked, shown with its model,
// centre and residuals.
#include "dialogue/fit_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "dialogue/measure.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

TEST(FitGauss, WindowShowsTheFitAndItsErrorsOnAnySpacing) {
  // Positions a million apart: the model is drawn with at most a few
  // thousand points.
  std::vector<double> x, y;
  for (int i = 0; i < 100; ++i) {
    x.push_back(i * 1e6);
    y.push_back(100 + 900 * std::exp(-0.5 * std::pow((i - 50.3) / 4, 2)) + (i % 3) * 2.0);
  }
  testing::ScriptedPlots plots;
  const auto c = fit_gauss(plots, x, y, +1, true, "Fit of the 0th order, channel 2");
  ASSERT_TRUE(c);
  EXPECT_NEAR(*c, 50.3e6, 0.05e6);
  const auto& w = plots.windows.at(0);
  EXPECT_EQ(w.title, "Fit of the 0th order, channel 2");
  EXPECT_LE(w.drawings.at(1).x.size(), 4000u);
  EXPECT_GE(w.drawings.at(1).x.size(), 3999u);
  // The standard error of the centre, as the solver's Jacobian gives it.
  const GaussFit f = fit_line(x, y, +1);
  ASSERT_TRUE(std::isfinite(f.error[1]) && f.error[1] > 0);
  char text[64];
  std::snprintf(text, sizeof text, "\u00b1 %.3f px", f.error[1]);
  EXPECT_NE(w.caption.find(text), std::string::npos) << w.caption;
}

TEST(FitGauss, FailuresOpenNoWindow) {
  const std::vector<double> zeros(20, 0.0), x20 = [] {
    std::vector<double> v(20);
    for (int i = 0; i < 20; ++i) v[i] = i;
    return v;
  }();
  std::vector<double> nine(x20.begin(), x20.begin() + 9), spike(20, 1.0);
  spike[7] = NAN;
  testing::ScriptedPlots plots;
  EXPECT_FALSE(fit_gauss(plots, x20, zeros, 1));                   // both attempts fail
  EXPECT_FALSE(fit_gauss(plots, nine, std::vector<double>(9, 1), 1));  // fewer than ten samples
  EXPECT_FALSE(fit_gauss(plots, {}, {}, -1));                       // nothing marked
  EXPECT_FALSE(fit_gauss(plots, x20, spike, 1));                    // a value that is not a number
  EXPECT_TRUE(plots.windows.empty());
}

TEST(FitGauss, DecreasingPositionsDrawNoModelLine) {
  std::vector<double> x, y;
  for (int i = 0; i < 40; ++i) {
    x.push_back(140 - i);
    y.push_back(1000 - 600 * std::exp(-std::pow(140 - i - 121.3, 2) / 8));
  }
  testing::ScriptedPlots plots;
  const auto c = fit_gauss(plots, x, y, -1);
  ASSERT_TRUE(c);
  EXPECT_NEAR(*c, 121.3, 1e-6);
  EXPECT_TRUE(plots.windows.at(0).drawings.at(1).x.empty());
}

// Channels that put one line at different places: the note names the
// first pair that lies more than three combined errors apart.
TEST(MeasureLine, ChannelsThatDisagreeBeyondTheirErrorsAreNamed) {
  struct Case {
    std::vector<double> positions, errors;
    bool note;
  };
  const Case cases[] = {
      {{400.0, 400.2, 400.1}, {0.1, 0.1, 0.1}, false},  // within errors
      {{400.0, 405.1}, {0.2, 0.3}, true},               // 5.1 px apart, 0.36 combined
      {{400.0, 401.0}, {0.3, 0.3}, false},              // 1.0 px apart, 0.42 combined: 2.4x
      {{400.0, 401.0}, {NAN, 0.1}, false},              // no error: no verdict
  };
  for (const Case& c : cases) {
    std::vector<int> channels;
    for (size_t i = 0; i < c.positions.size(); ++i) channels.push_back(static_cast<int>(i) + 1);
    const auto note = channels_disagree(c.positions, c.errors, channels);
    EXPECT_EQ(note.has_value(), c.note) << c.positions.back();
  }
  EXPECT_EQ(*channels_disagree({400.0, 405.1}, {0.2, 0.3}, {1, 3}),
            "Note: channels 1 and 3 put the line 5.1 px apart, more than three times their combined error (0.36 px): "
            "the mean may not be where the line is.");
}

}  // namespace
}  // namespace prismalux
