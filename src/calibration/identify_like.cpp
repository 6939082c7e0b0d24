// Re-identification against a reference calibration of the same setup.
#include <algorithm>
#include <cmath>
#include <vector>

#include "calibration/identify.h"
#include "calibration/identify_limits.h"
#include "calibration/identify_steps.h"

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

Identification reidentify(const LineSearch& found, double xmin, double xmax, const Calibration& reference,
                          const LineList& list, const LikeMatch& m, int order) {
  using namespace identify_steps;
  // The reference's used lines, as a list (with the list's entry of each,
  // when it has one: its intensity, for the gate's figure of merit).
  LineList own;
  own.name = list.name;
  own.absorption = list.absorption;
  std::vector<double> moved_at;  // where each lies now, px
  std::vector<std::pair<double, double>> by_wave;
  for (const auto& l : reference.lines)
    if (l.used && std::isfinite(l.wavelength) && std::isfinite(l.position))
      by_wave.push_back({l.wavelength, m.centre + (l.position - m.centre) * (1 + m.stretch) + m.shift_px});
  std::sort(by_wave.begin(), by_wave.end());
  for (const auto& [wave, at] : by_wave) {
    ListLine line;
    line.wavelength = wave;
    for (const auto& l : reference.lines)
      if (l.used && l.wavelength == wave) line.name = l.name;
    for (const auto& listed : list.lines)
      if (std::fabs(listed.wavelength - wave) < 0.005) {
        const std::string name = line.name;
        line = listed;
        if (!name.empty()) line.name = name;
        break;
      }
    own.lines.push_back(line);
    moved_at.push_back(at);
  }
  std::vector<double> waves;
  for (const auto& l : own.lines) waves.push_back(l.wavelength);
  const int n_order = order > 0 ? order : std::clamp(static_cast<int>(reference.relation.coef.size()) - 1, 1, 5);
  const Search s{found.lines, waves, own, xmin, xmax, std::max(found.median_fwhm, 1.0), n_order};
  Identification none;
  none.detected = static_cast<int>(found.lines.size());
  none.median_fwhm = found.median_fwhm;
  none.hint = "reference";
  none.refusal.code = Refusal::NoCandidate;
  // Each line to the nearest detected line within half a width of where
  // it lies now (a detected line takes one line only); then the move made
  // exact by a straight line through those pairs, and each line matched
  // again within MATCH_FWHM of the width: a weak line not found this time
  // must not take its neighbour.
  const auto pair_up = [&](const std::vector<double>& at, double tol) {
    std::vector<Pair> out;
    std::vector<char> taken(found.lines.size(), 0);
    for (size_t j = 0; j < at.size(); ++j) {
      const auto it = std::lower_bound(found.lines.begin(), found.lines.end(), at[j],
                                       [](const DetectedLine& d, double x) { return d.position < x; });
      int best = -1;
      double best_d = tol;
      for (auto k = it == found.lines.begin() ? it : it - 1; k != found.lines.end() && k <= it; ++k) {
        const double d = std::fabs(k->position - at[j]);
        if (d <= best_d && !taken[static_cast<size_t>(k - found.lines.begin())] && !k->saturated)
          best = static_cast<int>(k - found.lines.begin()), best_d = d;
      }
      if (best >= 0) taken[static_cast<size_t>(best)] = 1, out.push_back({best, static_cast<int>(j)});
    }
    return out;
  };
  std::vector<Pair> pairs = pair_up(moved_at, std::max(0.5 * s.fwhm, 1.0));
  if (pairs.size() >= 3) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& p : pairs) {
      const double u = moved_at[static_cast<size_t>(p.line)], x = found.lines[static_cast<size_t>(p.peak)].position;
      sx += u, sy += x, sxx += u * u, sxy += u * x;
    }
    const double n = static_cast<double>(pairs.size()), det = n * sxx - sx * sx;
    if (det > 0) {
      const double b = (n * sxy - sx * sy) / det, a = (sy - b * sx) / n;
      std::vector<double> exact(moved_at.size());
      for (size_t j = 0; j < moved_at.size(); ++j) exact[j] = a + b * moved_at[j];
      pairs = pair_up(exact, std::max(MATCH_FWHM * s.fwhm, 0.5));
    }
  }
  if (pairs.size() < static_cast<size_t>(n_order) + 3) return none;
  // Fitted with the reference's order; lines off the others' curve (a
  // blend that was not one before) clipped.
  std::vector<int> gone;
  const Fitted f = drop_lone_ends(s, ordered_fit(s, pairs, n_order, gone), gone);
  std::vector<char> rejected(waves.size(), 0);
  for (int line : gone) rejected[static_cast<size_t>(line)] = 1;
  return judge(s, f, rejected, {4 * s.fwhm, 0.01}, "reference");
}

}  // namespace prismalux
