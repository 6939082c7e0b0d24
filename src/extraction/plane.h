// One channel of a frame (or all channels summed) seen along and across a
// trace, and the robust statistics the extraction uses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/frame.h"

namespace prismalux {

struct Plane {
  const float* p = nullptr;
  long along = 0, across = 0;
  size_t step_along = 1, step_across = 1;
  float at(long u, long v) const {
    return p[static_cast<size_t>(u) * step_along + static_cast<size_t>(v) * step_across];
  }
};

// Channel `c` of `f` (or `pixels`, the frame's size, in its place).
inline Plane plane_of(const Frame& f, const float* pixels, bool along_rows) {
  Plane pl;
  pl.p = pixels;
  const size_t w = static_cast<size_t>(f.width);
  if (along_rows) {
    pl.along = f.width, pl.across = f.height, pl.step_along = 1, pl.step_across = w;
  } else {
    pl.along = f.height, pl.across = f.width, pl.step_along = w, pl.step_across = 1;
  }
  return pl;
}

inline const float* channel_data(const Frame& f, int c) {
  return f.pixels.data() + static_cast<size_t>(c) * static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
}

// The median of `v` (reordered); NaN when empty.
inline double median_of(std::vector<double>& v) {
  if (v.empty()) return NAN;
  const size_t m = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(m), v.end());
  double x = v[m];
  if (v.size() % 2 == 0) x = 0.5 * (x + *std::max_element(v.begin(), v.begin() + static_cast<long>(m)));
  return x;
}

// 1.4826 times the median absolute deviation from `centre`.
inline double mad_sigma(const std::vector<double>& v, double centre) {
  std::vector<double> d;
  d.reserve(v.size());
  for (double x : v) d.push_back(std::fabs(x - centre));
  return 1.4826 * median_of(d);
}

// The part of pixel [k - 0.5, k + 0.5] inside [lo, hi].
inline double overlap(long k, double lo, double hi) {
  return std::max(0.0, std::min(hi, k + 0.5) - std::max(lo, k - 0.5));
}

}  // namespace prismalux
