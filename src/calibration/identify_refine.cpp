#include "calibration/identify_steps.h"

#include <algorithm>

namespace prismalux::identify_steps {

// List lines that another list line as bright (a tenth of its intensity or
// more; the lamp's intensities are uncertain) lies within one line width
// of, where `curve` puts them: their detected lines are blends whose centre
// is pulled, and they are not fitted.
std::vector<char> blended(const Search& s, const Curve& curve) {
  std::vector<char> out(s.waves.size(), 0);
  const double xc = 0.5 * (s.xmin + s.xmax);
  const double width = s.fwhm * std::fabs(slope_at(curve, xc));
  for (size_t j = 0; j < s.waves.size(); ++j) {
    const double ij = s.list.lines[j].intensity;
    for (size_t k = j + 1; k < s.waves.size() && s.waves[k] - s.waves[j] < width; ++k) {
      const double ik = s.list.lines[k].intensity;
      const bool unknown = !std::isfinite(ij) || !std::isfinite(ik);
      if (unknown || ik >= 0.1 * ij) out[j] = 1;
      if (unknown || ij >= 0.1 * ik) out[k] = 1;
    }
  }
  return out;
}

// A detected line half as wide again as the lines' median: two lines (one
// perhaps not in the list) seen as one, whose centre is no line's.
bool too_wide(const Search& s, const Pair& pr) { return s.peaks[static_cast<size_t>(pr.peak)].fwhm > 1.5 * s.fwhm; }

// The final solution from a grown one: the order (given, or the one with the
// smallest leave-one-out residuals), clipping at 3 RMS (at most 20 % of the
// lines), lines added within 0.3 FWHM, until nothing changes.
Fitted refine(const Search& s, const Fitted& start, std::vector<char>& rejected_lines) {
  const double tol = MATCH_FWHM * s.fwhm;
  Curve curve = [p = start.p](double v) { return p(v); };
  Fitted f = start;
  std::vector<Pair> last;
  for (int round = 0; round < 10; ++round) {
    std::vector<Pair> all = match(s.peaks, s.waves, curve, tol), pairs;
    const std::vector<char> blend = blended(s, curve);
    for (const auto& pr : all)
      if (!rejected_lines[static_cast<size_t>(pr.line)] && !blend[static_cast<size_t>(pr.line)] && !too_wide(s, pr))
        pairs.push_back(pr);
    if (pairs.size() < 3) return f;
    // Never more than the lines support: three lines per order beyond the
    // first two (order 4 wants 14 lines).
    const int max_order = std::max(1, std::min(5, (static_cast<int>(pairs.size()) - 2) / 3));
    // Each order clipped on its own: the line whose scaled leave-one-out
    // residual (z) is largest beyond 3 times their RMS goes, one at a time,
    // at most 20 % of the lines.
    auto clipped_fit = [&](int order, std::vector<int>& gone) {
      Fitted g = fit_pairs(s.peaks, s.waves, pairs, order);
      for (size_t k = 0; k < pairs.size() / 5; ++k) {
        size_t worst = 0;
        for (size_t i = 1; i < g.pairs.size(); ++i)
          if (std::fabs(g.z[i]) > std::fabs(g.z[worst])) worst = i;
        if (!(std::fabs(g.z[worst]) > 3 * g.z_rms) || g.pairs.size() <= static_cast<size_t>(order) + 3) break;
        gone.push_back(g.pairs[worst].line);
        std::vector<Pair> fewer = g.pairs;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(worst));
        g = fit_pairs(s.peaks, s.waves, fewer, order);
      }
      return g;
    };
    std::vector<int> gone;
    if (s.requested_order > 0) {
      f = clipped_fit(std::min(s.requested_order, std::max(1, static_cast<int>(pairs.size()) - 2)), gone);
    } else {
      // The order: the lowest whose leave-one-out residuals (each divided
      // by its line's error, so that the precise lines decide) are within
      // 10 % of the smallest, all orders judged on the same lines before
      // clipping; the end lines' leave-one-out residuals show how an order
      // extrapolates. A residual beyond 5 times their median spread counts
      // as that much (a blend does not choose the order).
      std::vector<double> score;
      double least = INFINITY;
      for (int o = 1; o <= max_order; ++o) {
        const Fitted g = fit_pairs(s.peaks, s.waves, pairs, o);
        std::vector<double> v(g.loo_px.size());
        for (size_t i = 0; i < v.size(); ++i) {
          const double err = s.peaks[static_cast<size_t>(g.pairs[i].peak)].error;
          v[i] = std::fabs(g.loo_px[i]) / std::sqrt((std::isfinite(err) ? err * err : 1.0) + POSITION_ERROR_FLOOR * POSITION_ERROR_FLOOR);
        }
        std::vector<double> sorted = v;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
        const double cap = 5 * MAD_TO_SIGMA * sorted[sorted.size() / 2];
        double sq = 0;
        for (double e : v) sq += std::min(e, cap) * std::min(e, cap);
        score.push_back(std::sqrt(sq / static_cast<double>(v.size())));
        least = std::min(least, score.back());
      }
      int order = 1;
      // (Residuals within the lines' own errors, a score of 1 or less, are
      // as good as any: no order is chosen to follow the noise.)
      for (size_t k = 0; k < score.size(); ++k)
        if (score[k] <= std::max(1.1 * least, 1.0)) {
          order = static_cast<int>(k) + 1;
          break;
        }
      f = clipped_fit(order, gone);
    }
    for (int line : gone) rejected_lines[static_cast<size_t>(line)] = 1;
    const bool same = f.pairs.size() == last.size() &&
                      std::equal(f.pairs.begin(), f.pairs.end(), last.begin(),
                                 [](const Pair& a, const Pair& b) { return a.peak == b.peak && a.line == b.line; });
    if (same) break;
    last = f.pairs;
    curve = [p = f.p](double v) { return p(v); };
  }
  return f;
}

}  // namespace prismalux::identify_steps
