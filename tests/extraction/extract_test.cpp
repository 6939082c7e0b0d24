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

ExtractOptions options(bool optimal, std::optional<double> aperture = std::nullopt) {
  ExtractOptions o;
  o.optimal = optimal, o.aperture = aperture;
  return o;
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
      const Extraction e = extract(m.frame, t, options(optimal));
      ASSERT_TRUE(e.error.empty()) << e.error;
      ASSERT_EQ(e.table.cols(), c.s.channels + 1);
      for (int ch = 0; ch < c.s.channels; ++ch) EXPECT_LT(max_relative_error(e, m, ch), 1e-3) << "optimal " << optimal;
    }
  }
}

struct Normalised {
  double bias = 0, spread = 0, snr = 0;
};

// The extracted spectrum against the truth: its mean relative bias, the
// spread of (extracted - truth) / stated noise, and the median S/N.
Normalised against_truth(const Extraction& e, const synthetic::Made& m) {
  double rel = 0, z = 0, z2 = 0;
  std::vector<double> snr;
  const long n = e.table.rows();
  for (long u = 0; u < n; ++u) {
    const double truth = m.truth[0][static_cast<size_t>(u)], x = e.table(u, 1), s = e.noise(u, 0);
    rel += x / truth - 1;
    const double k = (x - truth) / s;
    z += k, z2 += k * k;
    snr.push_back(truth / s);
  }
  std::nth_element(snr.begin(), snr.begin() + n / 2, snr.end());
  return {rel / n, std::sqrt(z2 / n - (z / n) * (z / n)), snr[static_cast<size_t>(n / 2)]};
}

TEST(Extract, NoiseIsStatedAsItIs) {
  // Photon and read noise, S/N about 100 per sample; the gain from the
  // header and found from the frame.
  synthetic::Setup s;
  s.gain = 1.5, s.read_noise = 5, s.sky = 200, s.seed = 3;
  const synthetic::Made m = synthetic::make(s, [](int, double x) { return 6000 * (1 + 0.3 * std::sin(x / 200.0)); });
  for (const bool header_gain : {true, false})
    for (const bool optimal : {false, true}) {
      SCOPED_TRACE(std::string(header_gain ? "gain from the header" : "gain found") + (optimal ? ", optimal" : ", sum"));
      Frame f = m.frame;
      f.gain = header_gain ? s.gain : NAN;
      const Trace t = find_trace(f);
      ASSERT_TRUE(t.error.empty()) << t.error;
      const Extraction e = extract(f, t, options(optimal));
      const Normalised r = against_truth(e, m);
      EXPECT_LT(std::fabs(r.bias), 0.003);
      EXPECT_NEAR(r.spread, 1, 0.1);
      EXPECT_GT(r.snr, 60);
      EXPECT_LT(r.snr, 150);
    }
}

TEST(Extract, OptimalExtractionOfAFaintSourceGainsOverTheSum) {
  // The background's noise dominates: S/N about 5 per sample.
  synthetic::Setup s;
  s.gain = 2, s.read_noise = 8, s.sky = 400, s.seed = 5;
  const synthetic::Made m = synthetic::make(s, [](int, double) { return 350.0; });
  Frame f = m.frame;
  const Trace t = find_trace(f);
  ASSERT_TRUE(t.error.empty()) << t.error;
  const Extraction sum = extract(f, t, options(false, 6 * t.sigma));
  const Extraction opt = extract(f, t, options(true));
  const Normalised a = against_truth(sum, m), b = against_truth(opt, m);
  // Measured S/N: the truth over the scatter about it.
  const auto measured = [&](const Extraction& e) {
    double s2 = 0;
    for (long u = 0; u < e.table.rows(); ++u) s2 += std::pow(e.table(u, 1) - 350.0, 2);
    return 350.0 / std::sqrt(s2 / static_cast<double>(e.table.rows()));
  };
  EXPECT_GT(measured(opt) / measured(sum), 1.2);
  EXPECT_NEAR(b.spread, 1, 0.1);
  EXPECT_LT(std::fabs(b.bias), 3 / b.snr / std::sqrt(1024.0) + 0.002);
  EXPECT_NEAR(a.spread, 1, 0.1);
}

}  // namespace
}  // namespace prismalux
