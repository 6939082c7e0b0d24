#include "extraction/extract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "../../examples/synthetic_frame.h"

namespace prismalux {
namespace {

// A star's light summed across: a smooth continuum with absorption lines.
double star(int channel, double x) {
  double v = 20000 * (1 + 0.3 * std::sin(x / 300.0)) * (1 - 0.1 * channel);
  for (const double at : {180.0, 411.5, 650.2, 902.7}) v *= 1 - 0.5 * std::exp(-0.5 * std::pow((x - at) / 3, 2));
  return v;
}

double max_relative_error(const Extraction& e, const synthetic::Made& m, int channel) {
  double worst = 0;
  for (Eigen::Index u = 0; u < e.table.rows(); ++u)
    worst = std::max(worst, std::fabs(e.table(u, channel + 1) / m.truth[channel][u] - 1));
  return worst;
}

TEST(Extract, NoiselessTiltedCurvedTraceIsFollowedAndSummedExactly) {
  struct Case {
    const char* what;
    synthetic::Setup s;
  };
  synthetic::Setup along_columns;
  along_columns.along_rows = false, along_columns.width = 256, along_columns.height = 1024;
  synthetic::Setup colour;
  colour.channels = 3;
  synthetic::Setup falling;
  falling.tilt_degrees = -2, falling.curvature = -3, falling.centre = 90;
  for (const Case& c : {Case{"tilted 2 degrees, curved 3 px", synthetic::Setup{}}, Case{"along columns", along_columns},
                        Case{"three channels", colour}, Case{"falling, curved the other way", falling}}) {
    SCOPED_TRACE(c.what);
    const synthetic::Made m = synthetic::make(c.s, star);
    const Trace t = find_trace(m.frame);
    ASSERT_TRUE(t.error.empty()) << t.error;
    EXPECT_EQ(t.along_rows, c.s.along_rows);
    double worst = 0;
    const long along = along_size(m.frame, t);
    for (long u = 0; u < along; ++u)
      worst = std::max(worst, std::fabs(t.centre(static_cast<double>(u)) - synthetic::centre_at(c.s, static_cast<double>(u))));
    EXPECT_LT(worst, 0.05);
    EXPECT_NEAR(t.sigma, c.s.sigma, 0.05);
    for (const bool optimal : {false, true}) {
      const Extraction e = extract(m.frame, t, {std::nullopt, std::nullopt, optimal});
      ASSERT_TRUE(e.error.empty()) << e.error;
      ASSERT_EQ(e.table.cols(), c.s.channels + 1);
      for (int ch = 0; ch < c.s.channels; ++ch) EXPECT_LT(max_relative_error(e, m, ch), 1e-3) << "optimal " << optimal;
    }
  }
}

}  // namespace
}  // namespace prismalux
