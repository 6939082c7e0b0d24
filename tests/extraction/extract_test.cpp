/*
 * Checks the path from a detector frame to a table of summed light. Tests build a frame with
 * synthetic::make from a known light function and keep the truth it returns; find_trace or
 * band_trace places the spectrum, and extract sums the frame along that trace. A trace is of use
 * only while its error is empty, so that is usually asserted before extracting. Noiseless frames
 * are held to tight limits against the truth, while noisy ones are judged statistically through
 * against_truth, which also tests the noise that extract states.
 */
#include "extraction/extract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "../../examples/synthetic_frame.h"

namespace prismalux {
namespace {

// A star's light summed across: a smooth continuum with absorption lines.
double star(int channel, double x) {
  // Each further channel is a tenth of the first one fainter: channel 2 gets 0.8 of channel 0. A
  // mix-up of channels therefore shows as an error of 10 % or more.
  double v = 20000 * (1 + 0.3 * std::sin(x / 300.0)) * (1 - 0.1 * channel);
  // Each line has a sigma of 3 samples and takes half the light at its centre: at x = 180 the
  // exponential is 1 and the factor 0.5. The light never reaches zero, so dividing by the truth is
  // allowed.
  for (const double at : {180.0, 411.5, 650.2, 902.7}) v *= 1 - 0.5 * std::exp(-0.5 * std::pow((x - at) / 3, 2));
  return v;
}

// Without an aperture the optional stays empty and the width is left to extract.
ExtractOptions options(bool optimal, std::optional<double> aperture = std::nullopt) {
  ExtractOptions o;
  o.optimal = optimal, o.aperture = aperture;
  return o;
}

// Column 0 of the table is not light, so channel c is read from column c + 1. The truth must not
// be zero anywhere.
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
  // Width and height go with the direction: the spectrum now runs down 1024 rows and is spread
  // across 256 columns.
  synthetic::Setup along_columns;
  along_columns.along_rows = false, along_columns.width = 256, along_columns.height = 1024;
  synthetic::Setup colour;
  colour.channels = 3;
  synthetic::Setup falling;
  // Negative tilt and curvature catch a sign that is lost in the fit, and the shifted centre a
  // trace assumed to lie mid-frame.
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
    // The fitted centre is compared with the generator's own formula at every position, so a local
    // departure counts as much as one at the ends.
    for (long u = 0; u < along; ++u)
      worst = std::max(worst, std::fabs(t.centre(static_cast<double>(u)) - synthetic::centre_at(c.s, static_cast<double>(u))));
    EXPECT_LT(worst, 0.05);
    EXPECT_NEAR(t.sigma, c.s.sigma, 0.05);
    // Without noise both methods must reach the same truth, so one trace and one limit serve for
    // the two.
    for (const bool optimal : {false, true}) {
      const Extraction e = extract(m.frame, t, options(optimal));
      ASSERT_TRUE(e.error.empty()) << e.error;
      ASSERT_EQ(e.table.cols(), c.s.channels + 1);
      for (int ch = 0; ch < c.s.channels; ++ch) EXPECT_LT(max_relative_error(e, m, ch), 1e-3) << "optimal " << optimal;
    }
  }
}

// A spread of 1 means that the stated noise is the real one; above 1 it is understated, below 1
// overstated.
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
    // The error in units of the stated noise: 6090 extracted for a truth of 6000 with noise 60
    // gives 1.5.
    const double k = (x - truth) / s;
    z += k, z2 += k * k;
    snr.push_back(truth / s);
  }
  // Only the middle element needs its sorted place, so a full sort is spared. There must be at
  // least one row; for 1024 rows index 512 is taken, the upper of the two middle values.
  std::nth_element(snr.begin(), snr.begin() + n / 2, snr.end());
  // The spread is the mean square less the squared mean, so a constant offset does not enter it:
  // values 1 and 3 give sqrt(5 - 4) = 1. The offset shows in the bias instead.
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
      // NAN stands for a header without a gain, which makes the gain be found from the frame's own
      // scatter.
      f.gain = header_gain ? s.gain : NAN;
      const Trace t = find_trace(f);
      ASSERT_TRUE(t.error.empty()) << t.error;
      const Extraction e = extract(f, t, options(optimal));
      const Normalised r = against_truth(e, m);
      EXPECT_LT(std::fabs(r.bias), 0.003);
      // For 1024 independent samples a measured spread scatters by about 1 / sqrt(2 * 1024) =
      // 0.02, so 0.1 leaves room for chance but not for a wrong noise model.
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
  // The aperture is a full width, so this sum reaches three sigma to either side of the trace.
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
  // Three standard errors of the mean plus 0.002: at S/N 5 this is 3 / 5 / 32 + 0.002, about
  // 0.021.
  EXPECT_LT(std::fabs(b.bias), 3 / b.snr / std::sqrt(1024.0) + 0.002);
  EXPECT_NEAR(a.spread, 1, 0.1);
}

// Pixel (x, y) of channel 0.
float& pixel(Frame& f, long x, long y) { return f.pixels[static_cast<size_t>(y * f.width + x)]; }

TEST(Extract, WhatLiesBesideOrOnTheTraceIsHandled) {
  // A noiseless frame on a sky of 100 and one thing wrong with it: the
  // extracted spectrum stays within 0.5 % of the truth everywhere (a
  // cosmic-ray hit: with the optimal extraction, which leaves it out).
  synthetic::Setup s;
  // A level, straight trace stays on its row, so offsets from c keep the same meaning at every x
  // used below.
  s.tilt_degrees = 0, s.curvature = 0;
  const synthetic::Made m = synthetic::make(s, star);
  const long c = 128;
  struct Case {
    const char* what;
    std::function<void(Frame&)> spoil;
    bool optimal;
  };
  // The last entry is used again by its index after the loop, so new cases must not be put before
  // it or change the order.
  const Case cases[] = {
      {"a hot pixel in a background band", [&](Frame& f) { pixel(f, 500, c + 14) = 60000; }, false},
      {"a star in a background band",
       [&](Frame& f) {
         // A round blob of sigma 2 centred 17 rows from the trace. The box ends 7 rows from its
         // centre, where about 11 of the 5000 are left.
         for (long y = c - 24; y <= c - 10; ++y)
           for (long x = 290; x <= 310; ++x) pixel(f, x, y) += 5000 * std::exp(-0.5 * ((x - 300) * (x - 300) + (y - c + 17) * (y - c + 17)) / 4.0);
       },
       false},
      {"an undefined pixel on the trace", [&](Frame& f) { pixel(f, 400, c) = NAN; }, false},
      {"a cosmic-ray hit on the trace", [&](Frame& f) { pixel(f, 700, c + 1) += 30000; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Frame f = m.frame;
    k.spoil(f);
    // The trace is found on the spoiled frame, so the finding has to withstand the defect as well
    // as the extraction.
    const Trace t = find_trace(f);
    ASSERT_TRUE(t.error.empty()) << t.error;
    ExtractOptions o;
    o.optimal = k.optimal;
    const Extraction e = extract(f, t, o);
    ASSERT_TRUE(e.error.empty()) << e.error;
    EXPECT_LT(max_relative_error(e, m, 0), 5e-3);
    if (k.optimal) {
      // The count shows that the hit was really rejected and not just given little weight.
      EXPECT_GE(e.rejected, 1);
    }
  }
  // The hit is in the plain sum, which is why the optimal extraction leaves it out.
  Frame hit = m.frame;
  cases[3].spoil(hit);
  const Extraction plain = extract(hit, find_trace(hit), {});
  // With a straight trace the pixel at x = 700 falls wholly into sample 700, so the plain sum is
  // too high by the full 30000.
  EXPECT_NEAR(plain.table(700, 1) - m.truth[0][700], 30000, 1e-3 * m.truth[0][700]);
}

TEST(Extract, SaturatedPixelsInTheApertureAreNamed) {
  synthetic::Setup s;
  Frame f = synthetic::make(s, star).frame;
  f.saturation = 3000;  // the brightest pixels of the trace, not the dips
  const Extraction e = extract(f, find_trace(f), {});
  ASSERT_FALSE(e.saturated.empty());
  // Each entry is a range given by its first and last position, which are equal for a single
  // sample.
  for (const auto& [a, b] : e.saturated) EXPECT_LE(a, b);
  Frame clear = synthetic::make(s, star).frame;
  clear.saturation = 65535;
  // The counterpart: even all the light of one sample, at most 26000, stays below this limit, so
  // nothing may be named.
  EXPECT_TRUE(extract(clear, find_trace(clear), {}).saturated.empty());
}

TEST(Extract, ALampAlongAStarsTraceAndABandOfRows) {
  synthetic::Setup s;
  const synthetic::Made starframe = synthetic::make(s, star);
  const auto lamp = [](int, double x) {
    double v = 50;
    for (const double at : {100.0, 333.3, 512.0, 777.7, 950.1}) v += 40000 * std::exp(-0.5 * std::pow((x - at) / 1.2, 2));
    return v;
  };
  const synthetic::Made lampframe = synthetic::make(s, lamp);
  // The lamp is nearly dark between its lines, so the star's trace is used for it. Both frames
  // come from the same setup, which is what makes the trace fit.
  const Trace t = find_trace(starframe.frame);
  ASSERT_TRUE(t.error.empty());
  const Extraction e = extract(lampframe.frame, t, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  // The limit is absolute, 20 counts: between the lines the truth is only about 50, and a relative
  // limit would be far too strict there.
  for (long u = 0; u < 1024; ++u) EXPECT_NEAR(e.table(u, 1), lampframe.truth[0][u], 5e-4 * 40000) << u;

  synthetic::Setup straight;
  straight.tilt_degrees = 0, straight.curvature = 0, straight.centre = 100;
  const synthetic::Made m = synthetic::make(straight, star);
  const Trace band = band_trace(m.frame, 90, 110);
  ASSERT_TRUE(band.error.empty());
  EXPECT_LT(max_relative_error(extract(m.frame, band, {}), m, 0), 1e-3);
  EXPECT_FALSE(band_trace(m.frame, 250, 300).error.empty());
}

TEST(Extract, ABayerMosaicGivesThreeChannelsOfHalfTheSize) {
  synthetic::Setup s;
  s.channels = 3, s.width = 512, s.height = 128, s.centre = 64;
  const synthetic::Made colour = synthetic::make(s, star);
  Frame mosaic;
  mosaic.width = 1024, mosaic.height = 256, mosaic.channels = 1;
  mosaic.pixels.resize(1024 * 256);
  // GRBG: green, red / blue, green.
  for (long y = 0; y < 256; ++y)
    for (long x = 0; x < 1024; ++x) {
      // Numbers the four places of a 2 x 2 cell: x = 5, y = 2 gives k = 1, red, taken from colour
      // pixel (2, 1).
      const int k = static_cast<int>((y % 2) * 2 + x % 2);
      const int channel = k == 1 ? 0 : k == 2 ? 2 : 1;
      mosaic.pixels[static_cast<size_t>(y * 1024 + x)] = colour.frame.at(channel, y / 2, x / 2);
    }
  // An unknown pattern must leave the frame as it was, since the next call works on the same one.
  EXPECT_FALSE(debayer(mosaic, "RGBX"));
  ASSERT_TRUE(debayer(mosaic, "GRBG"));
  ASSERT_EQ(mosaic.channels, 3);
  ASSERT_EQ(mosaic.width, 512);
  // Exact equality is fair because both greens of a cell carry the same value.
  EXPECT_EQ(mosaic.pixels, colour.frame.pixels);
  const Extraction e = extract(mosaic, find_trace(mosaic), {});
  ASSERT_EQ(e.table.cols(), 4);
  for (int c = 0; c < 3; ++c) EXPECT_LT(max_relative_error(e, colour, c), 1e-3);
}

TEST(Extract, FramesWithoutASpectrumAreRefusedWithAReason) {
  Frame row;
  row.width = 2000, row.height = 1, row.channels = 1;
  row.pixels.assign(2000, 1.f);
  EXPECT_NE(find_trace(row).error.find("too small"), std::string::npos);

  synthetic::Setup s;
  s.gain = 1, s.read_noise = 5, s.seed = 9;
  // Noise alone, without any source, must not be taken for a faint trace.
  const Frame noise = synthetic::make(s, [](int, double) { return 0.0; }).frame;
  EXPECT_NE(find_trace(noise).error.find("no spectrum"), std::string::npos) << find_trace(noise).error;

  Frame undefined = noise;
  std::fill(undefined.pixels.begin(), undefined.pixels.end(), NAN);
  EXPECT_FALSE(find_trace(undefined).error.empty());

  const Frame one = synthetic::make(synthetic::Setup{}, star).frame;
  EXPECT_EQ(find_trace(one, 2).error, "spectrum 2 asked for, but the frame shows 1");
  // An aperture that leaves no room for the background: nothing is taken
  // away, and how it was extracted says so.
  ExtractOptions wide;
  wide.aperture = 250;
  const Trace t = find_trace(one);
  const Extraction all = extract(one, t, wide);
  ASSERT_TRUE(all.error.empty()) << all.error;
  EXPECT_EQ(all.band_sides, 0);
  EXPECT_NE(extraction_how(one, t, all, wide).find("no background taken away"), std::string::npos);
  // About 25972 from the star plus 100 * 250 = 25000 of sky, so 50972 in all.
  EXPECT_NEAR(all.table(500, 1), star(0, 500) + 100 * 250, 1);  // the sky of 100 per pixel stays
}

}  // namespace
}  // namespace prismalux
