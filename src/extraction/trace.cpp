#include "extraction/trace.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "extraction/plane.h"

namespace prismalux {
namespace {

// The frame's channels summed (the frame itself for one channel).
struct Luminance {
  std::vector<float> sum;
  const float* data = nullptr;
};

Luminance luminance(const Frame& f) {
  Luminance l;
  if (f.channels == 1) {
    l.data = f.pixels.data();
    return l;
  }
  const size_t n = static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
  l.sum.assign(f.pixels.begin(), f.pixels.begin() + static_cast<long>(n));
  for (int c = 1; c < f.channels; ++c) {
    const float* p = channel_data(f, c);
    for (size_t i = 0; i < n; ++i) l.sum[i] += p[i];
  }
  l.data = l.sum.data();
  return l;
}

// The profile across, summed along u0..u1 (undefined pixels left out, the
// rest scaled up to the whole range).
std::vector<double> profile_across(const Plane& pl, long u0, long u1) {
  std::vector<double> sum(static_cast<size_t>(pl.across), 0.0);
  std::vector<int> count(static_cast<size_t>(pl.across), 0);
  // In the order the pixels lie in memory.
  if (pl.step_along == 1) {
    for (long v = 0; v < pl.across; ++v) {
      const float* row = pl.p + static_cast<size_t>(v) * pl.step_across;
      // Four sums side by side, and undefined pixels counted apart.
      double s[4] = {0, 0, 0, 0};
      int bad = 0;
      long u = u0;
      for (; u + 4 <= u1; u += 4)
        for (int k = 0; k < 4; ++k) {
          const float x = row[u + k];
          const bool ok = std::isfinite(x);
          s[k] += ok ? x : 0.f, bad += !ok;
        }
      for (; u < u1; ++u) {
        const bool ok = std::isfinite(row[u]);
        s[0] += ok ? row[u] : 0.f, bad += !ok;
      }
      sum[static_cast<size_t>(v)] = (s[0] + s[1]) + (s[2] + s[3]);
      count[static_cast<size_t>(v)] = static_cast<int>(u1 - u0) - bad;
    }
  } else {
    for (long u = u0; u < u1; ++u)
      for (long v = 0; v < pl.across; ++v) {
        const float x = pl.at(u, v);
        if (std::isfinite(x)) sum[static_cast<size_t>(v)] += x, ++count[static_cast<size_t>(v)];
      }
  }
  for (size_t v = 0; v < sum.size(); ++v)
    if (count[v] > 0) sum[v] *= static_cast<double>(u1 - u0) / count[v];
  return sum;
}

// Level and noise of a profile: its median, and the robust scatter of
// neighbour differences (which smooth light does not raise).
struct Level {
  double median = 0, noise = 0;
};
Level level_of(const std::vector<double>& p) {
  std::vector<double> copy = p;
  Level l;
  l.median = median_of(copy);
  std::vector<double> diff;
  for (size_t i = 1; i < p.size(); ++i) diff.push_back(p[i] - p[i - 1]);
  l.noise = diff.empty() ? 0 : mad_sigma(diff, 0) / std::sqrt(2.0);
  // A noiseless frame: its peaks still stand above a floor.
  const double top = p.empty() ? 0 : *std::max_element(p.begin(), p.end());
  l.noise = std::max(l.noise, 1e-6 * std::fabs(top - l.median) + 1e-30);
  return l;
}

// The profiles across, summed over bins of `bin` positions along (the
// last bin takes the rest).
struct Binned {
  long bin = 0, bins = 0;
  std::vector<std::vector<double>> p;
  // The bins k0 .. k1 - 1 summed.
  std::vector<double> sum(long k0, long k1) const {
    std::vector<double> out(p.front().size(), 0.0);
    for (long k = k0; k < k1; ++k)
      for (size_t v = 0; v < out.size(); ++v) out[v] += p[static_cast<size_t>(k)][v];
    return out;
  }
};
Binned bin_profiles(const Plane& pl) {
  Binned b;
  b.bin = std::max<long>(8, pl.along / 256), b.bins = std::max<long>(pl.along / b.bin, 1);
  b.p.resize(static_cast<size_t>(b.bins));
  for (long k = 0; k < b.bins; ++k)
    b.p[static_cast<size_t>(k)] = profile_across(pl, k * b.bin, k + 1 == b.bins ? pl.along : (k + 1) * b.bin);
  return b;
}

// How many of eight stretches along (`stretch(k, parts)`: the profile
// across the k-th of `parts`) show one peak across at about one place:
// high for the direction the spectrum runs along.
template <typename Stretch>
int direction_score(long along, long across, long parts, const Stretch& stretch) {
  if (parts < 2 || across < 8) return 0;
  std::vector<double> at;
  for (long k = 0; k < parts; ++k) {
    const std::vector<double> p = stretch(k, parts);
    const Level l = level_of(p);
    const auto top = std::max_element(p.begin(), p.end());
    if (*top - l.median > 10 * l.noise) at.push_back(static_cast<double>(top - p.begin()));
  }
  if (at.empty()) return 0;
  std::vector<double> copy = at;
  const double mid = median_of(copy);
  const double tolerance = 0.06 * static_cast<double>(along) + 5;
  return static_cast<int>(std::count_if(at.begin(), at.end(), [&](double a) { return std::fabs(a - mid) <= tolerance; }));
}

// The full width at half maximum of the peak at `at` above `base`.
double half_width(const std::vector<double>& p, long at, double base) {
  const double half = base + 0.5 * (p[static_cast<size_t>(at)] - base);
  const long n = static_cast<long>(p.size());
  double lo = 0, hi = static_cast<double>(n - 1);
  for (long v = at; v > 0; --v)
    if (p[static_cast<size_t>(v - 1)] < half) {
      const double a = p[static_cast<size_t>(v - 1)], b = p[static_cast<size_t>(v)];
      lo = static_cast<double>(v - 1) + (half - a) / (b - a);
      break;
    }
  for (long v = at; v + 1 < n; ++v)
    if (p[static_cast<size_t>(v + 1)] < half) {
      const double a = p[static_cast<size_t>(v)], b = p[static_cast<size_t>(v + 1)];
      hi = static_cast<double>(v) + (a - half) / (a - b);
      break;
    }
  return hi - lo;
}

// The centre of the peak near `guess` in profile `p`: the centroid of
// [c - 3 sigma, c + 3 sigma] above a straight background through the
// medians of two windows beside it, moved until it stays. Nullopt when the
// light there is not 5 times its noise.
std::optional<double> centre_near(const std::vector<double>& p, double guess, double sigma) {
  const long n = static_cast<long>(p.size());
  double c = guess;
  const double half = std::max(3 * sigma, 1.5), inner = std::max(5 * sigma, half + 1), outer = inner + std::max(4 * sigma, 4.0);
  for (int it = 0; it < 20; ++it) {
    std::vector<double> left, right;
    for (long v = static_cast<long>(std::floor(c - outer)); v <= static_cast<long>(std::ceil(c + outer)); ++v) {
      if (v < 0 || v >= n) continue;
      const double d = static_cast<double>(v) - c;
      if (d <= -inner && d >= -outer) left.push_back(p[static_cast<size_t>(v)]);
      if (d >= inner && d <= outer) right.push_back(p[static_cast<size_t>(v)]);
    }
    if (left.size() + right.size() < 3) return std::nullopt;
    std::vector<double> all = left;
    all.insert(all.end(), right.begin(), right.end());
    const double lm = left.empty() ? NAN : median_of(left), rm = right.empty() ? NAN : median_of(right);
    const double a = std::isfinite(lm) ? lm : rm, b = std::isfinite(rm) ? rm : lm;
    const double med = median_of(all);
    const double noise = std::max(mad_sigma(all, med), 1e-12 * std::fabs(med) + 1e-30);
    double flux = 0, moment = 0, weight = 0;
    for (long v = static_cast<long>(std::floor(c - half)); v <= static_cast<long>(std::ceil(c + half)); ++v) {
      if (v < 0 || v >= n) continue;
      const double w = overlap(v, c - half, c + half);
      const double t = (static_cast<double>(v) - (c - inner)) / (2 * inner);
      const double x = p[static_cast<size_t>(v)] - (a + (b - a) * t);
      flux += w * x, moment += w * x * static_cast<double>(v), weight += w;
    }
    if (!(flux > 5 * noise * std::sqrt(std::max(weight, 1.0)))) return std::nullopt;
    const double next = moment / flux;
    if (!std::isfinite(next) || std::fabs(next - guess) > std::max(3 * sigma, 3.0)) return std::nullopt;
    const bool settled = std::fabs(next - c) < 1e-5;
    c = next;
    if (settled) break;
  }
  return c;
}

}  // namespace

long along_size(const Frame& f, const Trace& t) { return t.along_rows ? f.width : f.height; }
long across_size(const Frame& f, const Trace& t) { return t.along_rows ? f.height : f.width; }

Trace find_trace(const Frame& f, int which) {
  Trace t;
  if (f.width < 8 || f.height < 8) {
    t.error = "a frame of " + std::to_string(f.width) + " x " + std::to_string(f.height) +
              " pixels is too small to hold a spectrum (at least 8 x 8)";
    return t;
  }
  const Luminance lum = luminance(f);
  // Along the rows from the bins the trace is followed in (one pass over
  // the frame), along the columns in eight stretches (another).
  const Plane by_rows = plane_of(f, lum.data, true), by_columns = plane_of(f, lum.data, false);
  Binned binned = bin_profiles(by_rows);
  const int rows = direction_score(by_rows.along, by_rows.across, std::min<long>(8, binned.bins), [&](long k, long parts) {
    return binned.sum(k * binned.bins / parts, (k + 1) * binned.bins / parts);
  });
  const int cols = direction_score(by_columns.along, by_columns.across, std::min<long>(8, by_columns.along / 4), [&](long k, long parts) {
    return profile_across(by_columns, k * by_columns.along / parts, (k + 1) * by_columns.along / parts);
  });
  if (rows == 0 && cols == 0) {
    t.error = "no spectrum stands out of the frame (no band of light along its rows or columns)";
    return t;
  }
  t.along_rows = rows >= cols;
  const Plane pl = t.along_rows ? by_rows : by_columns;
  if (!t.along_rows) binned = bin_profiles(pl);
  const long bin = binned.bin, bins = binned.bins;

  // The spectra: peaks across in the middle third along, brightest first,
  // each more than three widths from a brighter one.
  const std::vector<double> mid = binned.sum(bins / 3, std::max(2 * bins / 3, bins / 3 + 1));
  const Level l = level_of(mid);
  std::vector<long> peaks;
  for (long v = 0; v < pl.across; ++v) {
    const double x = mid[static_cast<size_t>(v)];
    if (x - l.median <= 10 * l.noise) continue;
    if ((v > 0 && mid[static_cast<size_t>(v - 1)] > x) || (v + 1 < pl.across && mid[static_cast<size_t>(v + 1)] >= x)) continue;
    peaks.push_back(v);
  }
  std::sort(peaks.begin(), peaks.end(), [&](long a, long b) { return mid[static_cast<size_t>(a)] > mid[static_cast<size_t>(b)]; });
  std::vector<std::pair<long, double>> spectra;  // place, FWHM
  for (long v : peaks) {
    const double w = std::max(half_width(mid, v, l.median), 1.0);
    bool near = false;
    for (const auto& [at, fw] : spectra) near = near || std::fabs(static_cast<double>(v - at)) < 3 * std::max(w, fw);
    if (!near) spectra.emplace_back(v, w);
  }
  t.spectra = static_cast<int>(spectra.size());
  if (spectra.empty()) {
    t.error = "no spectrum stands out of the frame's middle";
    return t;
  }
  if (which < 1 || which > t.spectra) {
    t.error = "spectrum " + std::to_string(which) + " asked for, but the frame shows " + std::to_string(t.spectra);
    return t;
  }
  t.chosen = which;
  const auto [v0, fwhm0] = spectra[static_cast<size_t>(which - 1)];
  double sigma = std::max(fwhm0 / 2.3548, 0.5);

  // Followed bin by bin from the middle outwards.
  std::vector<double> us, cs;
  std::vector<long> ks;  // the bins the centres were measured in
  const long start = bins / 2;
  for (const int dir : {+1, -1}) {
    double guess = static_cast<double>(v0), slope = 0;
    std::vector<std::pair<double, double>> mine;
    for (long k = dir > 0 ? start : start - 1; k >= 0 && k < bins; k += dir) {
      const long u0 = k * bin, u1 = k + 1 == bins ? pl.along : u0 + bin;
      const double u = 0.5 * static_cast<double>(u0 + u1 - 1);
      const double predicted = mine.empty() ? guess : mine.back().second + slope * (u - mine.back().first);
      const auto c = centre_near(binned.p[static_cast<size_t>(k)], predicted, sigma);
      if (!c) continue;
      if (mine.size() >= 2) {
        const auto& a = mine[mine.size() - 2];
        slope = (*c - a.second) / (u - a.first);
      }
      mine.emplace_back(u, *c);
      us.push_back(u), cs.push_back(*c), ks.push_back(k);
    }
  }
  if (us.empty()) {
    t.error = "the spectrum found across at " + std::to_string(v0) + " cannot be followed along the frame";
    return t;
  }
  // A low-order polynomial, measured centres more than 4 robust scatters
  // off left out.
  t.order = us.size() >= 6 ? 2 : us.size() >= 2 ? 1 : 0;
  std::vector<char> keep(us.size(), 1);
  for (int round = 0; round < 5; ++round) {
    std::vector<double> x, y;
    for (size_t i = 0; i < us.size(); ++i)
      if (keep[i]) x.push_back(us[i]), y.push_back(cs[i]);
    t.centre = fit_polynomial(x, y, std::min<int>(t.order, static_cast<int>(x.size()) - 1)).p;
    std::vector<double> res;
    for (size_t i = 0; i < us.size(); ++i) res.push_back(cs[i] - t.centre(us[i]));
    std::vector<double> kept_res;
    for (size_t i = 0; i < us.size(); ++i)
      if (keep[i]) kept_res.push_back(res[i]);
    t.scatter = mad_sigma(kept_res, 0);
    bool changed = false;
    for (size_t i = 0; i < us.size(); ++i) {
      const bool k = std::fabs(res[i]) <= std::max(4 * t.scatter, 0.02);
      changed = changed || k != static_cast<bool>(keep[i]);
      keep[i] = k;
    }
    if (!changed) break;
  }
  t.first = *std::min_element(us.begin(), us.end());
  t.last = *std::max_element(us.begin(), us.end());

  // The width: the second moment of the light across about the trace,
  // within four widths, in each bin whose centre was kept; their median
  // (a star or the zeroth order beside the trace in a few bins does not
  // widen it), until it stays.
  for (int it = 0; it < 10; ++it) {
    const double r = 4 * sigma;
    std::vector<double> widths;
    for (size_t i = 0; i < ks.size(); ++i) {
      if (!keep[i]) continue;
      const long k = ks[i];
      const long u0 = k * bin, u1 = k + 1 == bins ? pl.along : u0 + bin;
      const double u = 0.5 * static_cast<double>(u0 + u1 - 1), c = t.centre(u);
      const std::vector<double>& p = binned.p[static_cast<size_t>(k)];
      std::vector<double> side;
      for (long v = static_cast<long>(c - r - 3 * sigma - 4); v <= static_cast<long>(c + r + 3 * sigma + 4); ++v)
        if (v >= 0 && v < pl.across && std::fabs(static_cast<double>(v) - c) > r + 1)
          side.push_back(p[static_cast<size_t>(v)]);
      const double base = median_of(side);
      if (!std::isfinite(base)) continue;
      double s0 = 0, s2 = 0;
      for (long v = static_cast<long>(std::floor(c - r)); v <= static_cast<long>(std::ceil(c + r)); ++v) {
        if (v < 0 || v >= pl.across) continue;
        const double w = overlap(v, c - r, c + r), d = static_cast<double>(v) - c, x = p[static_cast<size_t>(v)] - base;
        s0 += w * x, s2 += w * x * d * d;
      }
      // A pixel's own width adds 1/12 px^2; four widths hold 99.9 % of the
      // second moment.
      if (s0 > 0 && s2 > 0) widths.push_back(std::sqrt(std::max(s2 / s0 / 0.99889 - 1.0 / 12, 0.04)));
    }
    if (widths.empty()) break;
    const double next = median_of(widths);
    const bool settled = std::fabs(next - sigma) < 1e-4;
    sigma = next;
    if (settled) break;
  }
  t.sigma = sigma;
  return t;
}

Trace band_trace(const Frame& f, double y0, double y1) {
  Trace t;
  if (y1 < y0) std::swap(y0, y1);
  if (y0 < 0 || y1 > static_cast<double>(f.height - 1)) {
    t.error = "the band " + std::to_string(static_cast<long>(y0)) + "-" + std::to_string(static_cast<long>(y1)) +
              " lies outside the frame's rows 0-" + std::to_string(f.height - 1);
    return t;
  }
  t.along_rows = true;
  t.band = true;
  t.spectra = 1, t.chosen = 1;
  t.order = 0;
  t.centre = fit_polynomial(std::vector<double>{0.0}, std::vector<double>{0.5 * (y0 + y1)}, 0).p;
  t.band_half = 0.5 * (y1 - y0) + 0.5;
  t.sigma = t.band_half / 4;
  t.first = 0, t.last = static_cast<double>(f.width - 1);
  return t;
}

}  // namespace prismalux
