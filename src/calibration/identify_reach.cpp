#include <algorithm>

#include "calibration/identify_steps.h"

namespace prismalux::identify_steps {

namespace {

double position_of(const Search& s, const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; }

}  // namespace

// Beyond a solution's lines the relation is uncertain by e px (certain
// tolerance without a limit); a strong line there (REACH_SNR times the
// noise) is known when only one list line lies within e of where the
// relation puts it, it lies there, and no
// other detected line half as bright lies within e of where the relation
// puts that list line: nothing else could have been matched.
bool predicted_alone(const Search& s, const Fitted& g, const Fitted* next, const Pair& pr) {
  const DetectedLine& d = s.peaks[static_cast<size_t>(pr.peak)];
  if (d.snr < REACH_SNR) return false;
  const double x = d.position;
  const double e = certain_tolerance(g, next, x, INFINITY, 0);
  if (!(e <= REACH_FWHM * s.fwhm)) return false;
  const double w = g.p(x), slope = slope_at([&](double v) { return g.p(v); }, x);
  if (!(std::fabs(slope) > 0)) return false;
  const double off = (s.waves[static_cast<size_t>(pr.line)] - w) / slope;
  if (!(std::fabs(off) <= e)) return false;
  const double reach = e * std::fabs(slope);
  // Another list line that close could be it, unless the lines of its
  // spectrum the solution uses say it is far fainter (a tenth of the
  // detected line's height and less even at IMPLAUSIBLY_FAINT times its
  // expected height).
  const ExpectedHeights expected(s, g.pairs);
  const auto first = std::lower_bound(s.waves.begin(), s.waves.end(), w - reach);
  const auto last = std::upper_bound(s.waves.begin(), s.waves.end(), w + reach);
  for (auto it = first; it != last; ++it) {
    const size_t k = static_cast<size_t>(it - s.waves.begin());
    if (k == static_cast<size_t>(pr.line)) continue;
    const double e_k = expected(k);
    if (!(std::isfinite(e_k) && e_k > 0 && IMPLAUSIBLY_FAINT * e_k < d.height)) return false;
  }
  const double at = x + off;
  for (size_t i = 0; i < s.peaks.size(); ++i)
    if (static_cast<int>(i) != pr.peak && std::fabs(s.peaks[i].position - at) <= e && s.peaks[i].height >= 0.5 * d.height)
      return false;
  return true;
}

// Growth to the lamp's reach: from the outermost used lines outwards, each
// strong detected line (REACH_SNR times the noise; not saturated, not a
// blend of two) in turn, while the relation is uncertain by at most
// REACH_FWHM of the width there, is taken with its list line when the
// relation predicts it alone (predicted_alone), and the lines are fitted
// again (order and clipping as in refinement), until no line is added. A
// line the relation does not predict alone is passed over: the next one
// out may be.
Fitted reach_out(const Search& s, Fitted f, std::vector<char>& rejected_lines) {
  for (int added = 0; added < 200; ++added) {
    if (f.pairs.size() < 3) return f;
    std::optional<Fitted> next;
    if (f.pairs.size() >= static_cast<size_t>(f.order) + 5) next = fit_pairs(s, f.pairs, f.order + 1);
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& pr : f.pairs) lo = std::min(lo, position_of(s, pr)), hi = std::max(hi, position_of(s, pr));
    const Curve curve = [&](double v) { return f.p(v); };
    const std::vector<char> blend = blended(s, curve, f.pairs);
    // A relation one order lower that fits the lines nearly as well
    // (LOWER_ORDER_RMS) extrapolates more steadily: where the relation's
    // own prediction finds no line alone, the lower order's may (within its
    // own uncertainty).
    std::optional<Fitted> lower;
    if (f.order >= 2) {
      Fitted g = fit_pairs(s, f.pairs, f.order - 1);
      if (g.rms_px <= LOWER_ORDER_RMS * f.rms_px) lower = std::move(g);
    }
    // The list line nearest to where `g` puts detected line i, when it may
    // be taken.
    const auto candidate = [&](const Fitted& g, int i) -> std::optional<Pair> {
      const double w = g.p(s.peaks[static_cast<size_t>(i)].position);
      const auto it = std::lower_bound(s.waves.begin(), s.waves.end(), w);
      int j = -1;
      double best = INFINITY;
      for (auto k : {it - 1, it})
        if (k >= s.waves.begin() && k < s.waves.end() && std::fabs(*k - w) < best)
          best = std::fabs(*k - w), j = static_cast<int>(k - s.waves.begin());
      if (j < 0 || rejected_lines[static_cast<size_t>(j)] || blend[static_cast<size_t>(j)]) return std::nullopt;
      if (std::any_of(f.pairs.begin(), f.pairs.end(), [&](const Pair& q) { return q.line == j; })) return std::nullopt;
      return Pair{i, j};
    };
    std::optional<Pair> take;
    for (int side = 0; side < 2 && !take; ++side) {
      // The detected lines beyond this end, nearest first.
      std::vector<int> beyond;
      for (size_t i = 0; i < s.peaks.size(); ++i)
        if (side == 0 ? s.peaks[i].position < lo : s.peaks[i].position > hi) beyond.push_back(static_cast<int>(i));
      if (side == 0) std::reverse(beyond.begin(), beyond.end());
      bool own = true, steady = lower.has_value();
      for (int i : beyond) {
        const DetectedLine& d = s.peaks[static_cast<size_t>(i)];
        own = own && certain_tolerance(f, next ? &*next : nullptr, d.position, INFINITY, 0) <= REACH_FWHM * s.fwhm;
        steady = steady && certain_tolerance(*lower, nullptr, d.position, INFINITY, 0) <= REACH_FWHM * s.fwhm;
        if (!own && !steady) break;
        if (d.saturated || d.fwhm > 1.5 * s.fwhm) continue;
        if (own)
          if (const auto pr = candidate(f, i); pr && predicted_alone(s, f, next ? &*next : nullptr, *pr)) {
            take = pr;
            break;
          }
        if (steady)
          if (const auto pr = candidate(*lower, i); pr && predicted_alone(s, *lower, nullptr, *pr)) {
            take = pr;
            break;
          }
      }
    }
    if (!take) return f;
    std::vector<Pair> more = f.pairs;
    more.push_back(*take);
    std::sort(more.begin(), more.end(), [](const Pair& a, const Pair& b) { return a.peak < b.peak; });
    std::vector<int> gone;
    Fitted g = ordered_fit(s, more, s.requested_order, gone);
    // Taken only when the lines still fit together and the new line is not
    // the one clipped.
    const bool kept = std::any_of(g.pairs.begin(), g.pairs.end(), [&](const Pair& q) { return q.peak == take->peak; });
    if (!kept || !(g.rms_px <= MAX_RMS_FWHM * s.fwhm)) {
      rejected_lines[static_cast<size_t>(take->line)] = 1;
      continue;
    }
    for (int line : gone) rejected_lines[static_cast<size_t>(line)] = 1;
    f = std::move(g);
  }
  return f;
}

}  // namespace prismalux::identify_steps
