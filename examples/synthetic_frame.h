// Synthetic camera frames: a spectrum as a band across the frame, tilted
// and curved, with a Gaussian profile across, on a sky background, with
// photon and read noise. Deterministic: the same frame for the same setup.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/frame.h"

namespace synthetic {

// A small, portable generator (splitmix64) with normal and Poisson deviates.
struct Random {
  uint64_t state;
  double uniform() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); }
  // Poisson deviates: counted below 30, else the normal approximation with
  // continuity (the frames' counts are far above it).
  double poisson(double mean) {
    if (!(mean > 0)) return 0;
    if (mean < 30) {
      const double l = std::exp(-mean);
      double p = uniform();
      int k = 0;
      while (p > l) p *= uniform(), ++k;
      return k;
    }
    return std::max(0.0, std::round(mean + std::sqrt(mean) * normal()));
  }
};

struct Setup {
  long width = 1024, height = 256;
  int channels = 1;
  double tilt_degrees = 2;   // of the trace against the rows
  double curvature = 3;      // px: the trace's middle lies this far from the line through its ends
  double centre = 128;       // px: the trace's centre across at the middle along
  double sigma = 2;          // px: the Gaussian profile's width
  double sky = 100;          // per pixel
  double gain = 0;           // e- per unit; 0: no photon noise
  double read_noise = 0;     // units
  bool along_rows = true;
  uint64_t seed = 1;
};

// The trace's centre at position x along.
inline double centre_at(const Setup& s, double x) {
  const long along = s.along_rows ? s.width : s.height;
  const double mid = 0.5 * static_cast<double>(along - 1), t = (x - mid) / mid;
  return s.centre + std::tan(s.tilt_degrees * M_PI / 180) * (x - mid) - s.curvature * (1 - t * t) + s.curvature * 2 / 3;
}

struct Made {
  prismalux::Frame frame;
  std::vector<std::vector<double>> truth;  // per channel, per position along: the light summed across
};

// The frame of `flux(channel, x)` (the light summed across at x) laid
// along the trace.
inline Made make(const Setup& s, const std::function<double(int, double)>& flux) {
  Made m;
  prismalux::Frame& f = m.frame;
  f.width = s.width, f.height = s.height, f.channels = s.channels;
  f.pixels.assign(static_cast<size_t>(s.width * s.height * s.channels), 0.f);
  const long along = s.along_rows ? s.width : s.height, across = s.along_rows ? s.height : s.width;
  Random random{s.seed};
  const double r = s.sigma * std::sqrt(2.0);
  m.truth.assign(static_cast<size_t>(s.channels), std::vector<double>(static_cast<size_t>(along)));
  for (int c = 0; c < s.channels; ++c)
    for (long u = 0; u < along; ++u) {
      const double F = flux(c, static_cast<double>(u)), ctr = centre_at(s, static_cast<double>(u));
      m.truth[static_cast<size_t>(c)][static_cast<size_t>(u)] = F;
      for (long v = 0; v < across; ++v) {
        const double d = static_cast<double>(v) - ctr;
        double value = s.sky + F * 0.5 * (std::erf((d + 0.5) / r) - std::erf((d - 0.5) / r));
        if (s.gain > 0) value = random.poisson(value * s.gain) / s.gain;
        if (s.read_noise > 0) value += s.read_noise * random.normal();
        const long x = s.along_rows ? u : v, y = s.along_rows ? v : u;
        f.pixels[static_cast<size_t>((c * s.height + y) * s.width + x)] = static_cast<float>(value);
      }
    }
  return m;
}

}  // namespace synthetic
