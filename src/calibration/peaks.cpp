#include "calibration/peaks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "base/parallel.h"
#include "calibration/gauss_fit.h"

namespace prismalux {
namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The continuum under the lines: in blocks of `block` samples the 20th
// percentile, joined by straight lines between the blocks' centres. Lines
// fill less than most of a block, so the low quantile lies on the continuum
// (a little low by the noise, which the threshold absorbs).
std::vector<double> continuum_of(std::span<const double> r, size_t block) {
  const size_t n = r.size();
  std::vector<double> centre, level;
  for (size_t start = 0; start < n; start += block) {
    const size_t end = std::min(n, start + block);
    std::vector<double> part(r.begin() + static_cast<std::ptrdiff_t>(start), r.begin() + static_cast<std::ptrdiff_t>(end));
    const auto q = part.begin() + static_cast<std::ptrdiff_t>(part.size() / 5);
    std::nth_element(part.begin(), q, part.end());
    centre.push_back(0.5 * static_cast<double>(start + end - 1));
    level.push_back(*q);
  }
  std::vector<double> base(n);
  for (size_t i = 0; i < n; ++i) {
    const double at = static_cast<double>(i);
    if (centre.size() == 1 || at <= centre.front()) {
      base[i] = level.front();
    } else if (at >= centre.back()) {
      base[i] = level.back();
    } else {
      const size_t k = static_cast<size_t>(std::upper_bound(centre.begin(), centre.end(), at) - centre.begin());
      const double f = (at - centre[k - 1]) / (centre[k] - centre[k - 1]);
      base[i] = level[k - 1] + f * (level[k] - level[k - 1]);
    }
  }
  return base;
}

}  // namespace

LineSearch find_lines(std::span<const double> x, std::span<const double> y, int sgn, double threshold) {
  LineSearch out;
  const size_t n = std::min(x.size(), y.size());
  if (n < 16) return out;
  std::vector<double> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = std::isfinite(y[i]) ? (sgn > 0 ? y[i] : -y[i]) : 0.0;
  // Lamps: blocks of 64 samples (lines at most a few px wide); a star's
  // absorption lines are wider, its continuum is followed more loosely.
  const size_t block = sgn > 0 ? std::max<size_t>(64, n / 64) : std::max<size_t>(128, n / 8);
  const std::vector<double> base = continuum_of(r, block);
  std::vector<double> s(n), diff;
  for (size_t i = 0; i < n; ++i) s[i] = r[i] - base[i];
  // The noise from neighbouring samples' differences (robust to the lines,
  // which take few samples, and to the continuum's slope).
  diff.reserve(n);
  for (size_t i = 1; i < n; ++i) diff.push_back(std::fabs(s[i] - s[i - 1]));
  out.noise = 1.4826 * median_of(diff) / std::sqrt(2.0);
  if (!(out.noise > 0)) {
    // A noise-free spectrum: a tiny fraction of its range stands for it.
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    out.noise = std::max(1e-12, 1e-6 * (*hi - *lo));
  }
  const double level = threshold * out.noise;

  // Candidates: samples above the level that are the highest within 2
  // samples, strongest first, so that a line's own wings never count.
  std::vector<size_t> peaks;
  for (size_t i = 2; i + 2 < n; ++i) {
    if (s[i] < level) continue;
    bool top = true;
    for (size_t j = i - 2; j <= i + 2 && top; ++j)
      if (j != i && (s[j] > s[i] || (s[j] == s[i] && j < i))) top = false;
    if (top) peaks.push_back(i);
  }

  // Each candidate's width at half height, between the samples where it is
  // crossed.
  struct Candidate {
    size_t i;
    double width;
  };
  std::vector<Candidate> candidates;
  for (size_t i : peaks) {
    const double half = s[i] / 2;
    size_t lo = i, hi = i;
    while (lo > 0 && s[lo] > half && i - lo < 200) --lo;
    while (hi + 1 < n && s[hi] > half && hi - i < 200) ++hi;
    auto crossing = [&](size_t a, size_t b) {  // s[a] > half >= s[b], neighbours
      const double f = (s[a] - half) / (s[a] - s[b]);
      return x[a] + f * (x[b] - x[a]);
    };
    const double left = s[lo] <= half ? crossing(lo + 1, lo) : x[lo];
    const double right = s[hi] <= half ? crossing(hi - 1, hi) : x[hi];
    candidates.push_back({i, std::max(right - left, 0.8)});
  }
  const double spacing = n > 1 ? std::fabs(x[n - 1] - x[0]) / static_cast<double>(n - 1) : 1.0;
  const auto keep = [&](std::vector<DetectedLine>& into, double start, double width, double amp, double centre, double sigma,
                        double error) {
    // A fit that ran away from the line it started on is no measurement.
    const double fwhm = sigma * kFwhmPerSigma;
    if (!(amp > 0) || std::fabs(centre - start) > std::max(width, 1.0) || fwhm > 4 * width || fwhm < 0.25 * width ||
        !std::isfinite(error))
      return;
    into.push_back({centre, error, fwhm, amp, amp / out.noise});
  };
  // Lines closer than 1.5 times their widths are fitted together (up to
  // three): each alone would take its neighbour's wing for its own.
  std::vector<std::pair<size_t, size_t>> groups;  // [first, end) of candidates
  for (size_t g = 0; g < candidates.size();) {
    size_t end = g + 1;
    while (end < candidates.size() && end - g < 3 &&
           x[candidates[end].i] - x[candidates[end - 1].i] < 1.5 * std::max(candidates[end].width, candidates[end - 1].width))
      ++end;
    groups.push_back({g, end});
    g = end;
  }
  const auto fit_group = [&](size_t g, size_t end, std::vector<DetectedLine>& into) {
    const Candidate& first = candidates[g];
    const Candidate& last = candidates[end - 1];
    // The region: the lines and 1.5 widths either side (at least 5 samples).
    const long before = std::max<long>(5, std::lround(1.5 * first.width / spacing));
    const long after = std::max<long>(5, std::lround(1.5 * last.width / spacing));
    const size_t a = static_cast<size_t>(std::max<long>(0, static_cast<long>(first.i) - before));
    const size_t b = std::min(n, last.i + static_cast<size_t>(after) + 1);
    const std::span<const double> fx = x.subspan(a, b - a);
    const std::span<const double> fy(r.data() + a, b - a);
    if (end - g == 1) {
      if (b - a < 8) return;
      const GaussFit f = fit_gauss_from(fx, fy, {s[first.i], x[first.i], first.width / kFwhmPerSigma, 0.0, base[first.i]});
      if (f.converged) keep(into, x[first.i], first.width, f.params[0], f.params[1], std::fabs(f.params[2]), f.error[1]);
      return;
    }
    std::vector<std::array<double, 3>> starts;
    for (size_t k = g; k < end; ++k) starts.push_back({s[candidates[k].i], x[candidates[k].i], candidates[k].width / kFwhmPerSigma});
    const BlendFit f = fit_blend(fx, fy, starts, 0.0, base[(first.i + last.i) / 2]);
    if (f.converged)
      for (size_t k = g; k < end; ++k)
        keep(into, x[candidates[k].i], candidates[k].width, f.lines[k - g][0], f.lines[k - g][1], f.lines[k - g][2],
             f.centre_error[k - g]);
  };
  // The fits share out over the cores (a lamp has a hundred lines).
  const size_t parts = std::max<size_t>(1, std::min<size_t>({std::thread::hardware_concurrency(), 4, groups.size() / 16}));
  std::vector<std::vector<DetectedLine>> found(parts);
  run_parts(parts, [&](size_t k) {
    for (size_t q = k; q < groups.size(); q += parts) fit_group(groups[q].first, groups[q].second, found[k]);
  });
  for (const auto& part : found) out.lines.insert(out.lines.end(), part.begin(), part.end());
  std::sort(out.lines.begin(), out.lines.end(),
            [](const DetectedLine& a, const DetectedLine& b) { return a.position < b.position; });
  // Two candidates that fitted to one line count once (the stronger).
  std::vector<DetectedLine> kept;
  for (const auto& l : out.lines) {
    if (!kept.empty() && l.position - kept.back().position < 0.25 * std::min(l.fwhm, kept.back().fwhm)) {
      if (l.height > kept.back().height) kept.back() = l;
      continue;
    }
    kept.push_back(l);
  }
  out.lines.swap(kept);
  std::vector<double> widths;
  for (const auto& l : out.lines) widths.push_back(l.fwhm);
  out.median_fwhm = median_of(widths);
  return out;
}

}  // namespace prismalux
