// Re-identification against a reference calibration of the same setup.
#include <algorithm>
#include <cmath>
#include <vector>

#include "calibration/identify.h"
#include "calibration/identify_limits.h"

namespace prismalux {

LikeMatch match_reference(const LineSearch& found, double xmin, double xmax, const Calibration& reference) {
  LikeMatch m;
  std::vector<double> ref;
  for (const auto& l : reference.lines)
    if (l.used && std::isfinite(l.position)) ref.push_back(l.position);
  m.reference_lines = static_cast<int>(ref.size());
  if (ref.empty() || found.lines.empty()) return m;
  const double centre = 0.5 * (reference.xmin + reference.xmax);
  const double tol = std::max(0.5 * found.median_fwhm, 1.0);
  // The detected lines' density, for what chance would match.
  const double n_px = std::max(xmax - xmin, 1.0);
  const double density = static_cast<double>(found.lines.size()) / n_px;
  std::vector<double> det;
  for (const auto& d : found.lines) det.push_back(d.position);
  // Every stretch in steps that move the ends by half the tolerance; for
  // each, the shifts that bring a reference line onto a detected one, in
  // bins of the tolerance; the best shift and stretch match the most.
  const double half_span = std::max(0.5 * (reference.xmax - reference.xmin), 1.0);
  const double k_step = 0.5 * tol / half_span;
  const int k_steps = static_cast<int>(std::ceil(LIKE_MAX_STRETCH / k_step));
  std::vector<int> bins(static_cast<size_t>(2 * LIKE_MAX_SHIFT_PX / tol) + 3);
  for (int ks = -k_steps; ks <= k_steps; ++ks) {
    const double k = ks * k_step;
    std::fill(bins.begin(), bins.end(), 0);
    for (double r : ref) {
      const double moved = centre + (r - centre) * (1 + k);
      const auto lo = std::lower_bound(det.begin(), det.end(), moved - LIKE_MAX_SHIFT_PX);
      for (auto it = lo; it != det.end() && *it <= moved + LIKE_MAX_SHIFT_PX; ++it)
        ++bins[static_cast<size_t>((*it - moved + LIKE_MAX_SHIFT_PX) / tol)];
    }
    for (size_t b = 0; b + 1 < bins.size(); ++b) {
      const int votes = bins[b] + bins[b + 1];
      if (votes <= m.matched) continue;
      // The shift: the mean offset of the pairs in the two bins.
      const double from = static_cast<double>(b) * tol - LIKE_MAX_SHIFT_PX, to = from + 2 * tol;
      double sum = 0;
      int n = 0;
      for (double r : ref) {
        const double moved = centre + (r - centre) * (1 + k);
        const auto lo = std::lower_bound(det.begin(), det.end(), moved + from);
        for (auto it = lo; it != det.end() && *it < moved + to; ++it) sum += *it - moved, ++n;
      }
      m.matched = votes;
      m.stretch = k;
      m.shift_px = n ? sum / n : from + tol;
    }
  }
  // What chance would match: each reference line finds a detected line
  // within 2 tol with probability 4 tol * density, at the best of the
  // (shift, stretch) places tried.
  const double places = (2 * LIKE_MAX_SHIFT_PX / tol) * (2 * k_steps + 1);
  const double p = std::min(1.0, 4 * tol * density);
  m.expected = p * static_cast<double>(ref.size());
  const double spread = std::sqrt(std::max(m.expected * (1 - p), 1e-9));
  // Significant: well above chance at the best of all places (a normal
  // tail of 1 / (places / LIKE_FALSE_ALARM)), and at least MIN_LINES.
  const double z = std::sqrt(2 * std::log(places / LIKE_FALSE_ALARM));
  m.significant = m.matched >= MIN_LINES && m.matched >= m.expected + z * spread;
  m.centre = centre;
  return m;
}

Relation moved_relation(const Calibration& reference, const LikeMatch& m) {
  // The reference's position u of a new position x: x = c + (u - c)(1 + k) + d.
  // Its polynomial in t = (u - s - x0) / scale becomes one in x.
  Relation r = reference.relation;
  const double k1 = 1 + m.stretch;
  r.x0 = m.shift_px + m.centre - k1 * (m.centre - reference.relation.shift - reference.relation.x0);
  r.scale = k1 * reference.relation.scale;
  r.shift = 0;
  return r;
}

}  // namespace prismalux
