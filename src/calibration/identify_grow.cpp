#include "calibration/identify_steps.h"

#include <algorithm>
#include <unordered_map>

namespace prismalux::identify_steps {

// Each detected line to the nearest list line within tol(x) px of where
// `curve` puts it; a list line keeps only its nearest detected line.
std::vector<Pair> match(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, const Curve& curve,
                        const std::function<double(double)>& tol_at) {
  std::vector<Pair> pairs;
  std::vector<double> dist;
  for (size_t i = 0; i < peaks.size(); ++i) {
    const double x = peaks[i].position;
    const double w = curve(x), s = slope_at(curve, x);
    if (!std::isfinite(w) || !(std::fabs(s) > 0)) continue;
    const auto it = std::lower_bound(waves.begin(), waves.end(), w);
    double best = INFINITY;
    int best_j = -1;
    for (auto k : {it - 1, it}) {
      if (k < waves.begin() || k >= waves.end()) continue;
      const double d = std::fabs((*k - w) / s);
      if (d < best) best = d, best_j = static_cast<int>(k - waves.begin());
    }
    if (best_j >= 0 && best <= tol_at(x)) {
      pairs.push_back({static_cast<int>(i), best_j});
      dist.push_back(best);
    }
  }
  // One detected line per list line.
  std::vector<Pair> unique;
  std::vector<double> unique_dist;
  std::unordered_map<int, size_t> by_line;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto found = by_line.find(pairs[k].line);
    if (found == by_line.end()) {
      by_line.emplace(pairs[k].line, unique.size());
      unique.push_back(pairs[k]);
      unique_dist.push_back(dist[k]);
    } else if (dist[k] < unique_dist[found->second]) {
      unique[found->second] = pairs[k];
      unique_dist[found->second] = dist[k];
    }
  }
  std::sort(unique.begin(), unique.end(), [](const Pair& a, const Pair& b) { return a.peak < b.peak; });
  return unique;
}

std::vector<Pair> match(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, const Curve& curve,
                        double tol) {
  return match(peaks, waves, curve, [tol](double) { return tol; });
}

// The pairs of a fit whose residual (px) is within `spreads` times their
// robust spread (MAD_TO_SIGMA times the median absolute residual), and never
// closer than `floor`: the others lie off the curve the rest describe.
std::vector<Pair> near_pairs(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, const Fitted& f,
                             double spreads, double floor) {
  std::vector<double> res;
  const Curve c = [&](double v) { return f.p(v); };
  for (const auto& pr : f.pairs) {
    const double x = peaks[static_cast<size_t>(pr.peak)].position;
    res.push_back(std::fabs((waves[static_cast<size_t>(pr.line)] - f.p(x)) / slope_at(c, x)));
  }
  if (res.empty()) return {};
  std::vector<double> sorted = res;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double cut = std::max(spreads * MAD_TO_SIGMA * sorted[sorted.size() / 2], floor);
  std::vector<Pair> kept;
  for (size_t i = 0; i < f.pairs.size(); ++i)
    if (res[i] <= cut) kept.push_back(f.pairs[i]);
  return kept;
}

namespace {

// The order the lines support while a solution grows.
int growth_order(size_t lines) { return lines < 6 ? 1 : lines < 10 ? 2 : 3; }

}  // namespace

// From a rough curve, good between lo and hi px, to a solution: match the
// lines there, fit, widen the region by a third of its width, tighten the
// tolerance, and again, until the region is the whole spectrum and the
// matched lines no longer change. Grown this way a curve that bends is
// followed from where it is known.
std::optional<Fitted> grow(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, Curve curve,
                           double lo, double hi, double xmin, double xmax, double tol, double final_tol) {
  std::optional<Fitted> last_fit;
  std::vector<Pair> last;
  const double widest = tol;
  for (int round = 0; round < 40; ++round) {
    const bool whole = lo <= xmin && hi >= xmax;
    // Where the curve is known (its standard error there, and the lines'
    // scatter), lines are looked for closely; beyond, as far as it is
    // uncertain: in a dense list a wide search finds a wrong line.
    const std::function<double(double)> tol_at = [&](double x) {
      if (!last_fit) return widest;
      const double e = 3 * prediction_error(*last_fit, x) + 3 * last_fit->rms_px;
      return std::clamp(std::isfinite(e) ? e : widest, final_tol, tol);
    };
    std::vector<Pair> pairs;
    for (const auto& pr : match(peaks, waves, curve, tol_at)) {
      const double x = peaks[static_cast<size_t>(pr.peak)].position;
      if (x >= lo && x <= hi) pairs.push_back(pr);
    }
    if (pairs.size() < 3) return whole ? last_fit : std::nullopt;
    int order = std::min(growth_order(pairs.size()), static_cast<int>(pairs.size()) - 2);
    Fitted f = fit_pairs(peaks, waves, pairs, order);
    // Robust: pairs far off the others' curve (4.5 times the median absolute
    // residual, and beyond the final tolerance) are dropped, once.
    const std::vector<Pair> kept = near_pairs(peaks, waves, f, 4.5, final_tol);
    if (kept.size() < 3) return whole ? last_fit : std::nullopt;
    if (kept.size() != f.pairs.size()) {
      order = std::min(growth_order(kept.size()), static_cast<int>(kept.size()) - 2);
      f = fit_pairs(peaks, waves, kept, order);
    }
    last_fit = f;
    curve = [p = f.p](double v) { return p(v); };
    const bool same = kept.size() == last.size() &&
                      std::equal(kept.begin(), kept.end(), last.begin(),
                                 [](const Pair& a, const Pair& b) { return a.peak == b.peak && a.line == b.line; });
    if (whole && same && tol <= final_tol) break;
    last = kept;
    const double width = hi - lo;
    lo = std::max(xmin, lo - width / 3);
    hi = std::min(xmax, hi + width / 3);
    if (whole) tol = std::max(final_tol, std::min(tol * 0.6, std::max(4 * f.rms_px, final_tol)));
  }
  return last_fit;
}

std::optional<Start> first_curve(const Search& s, std::vector<Pair> pairs) {
  for (int round = 0; round < 4; ++round) {
    if (pairs.size() < 3) return std::nullopt;
    const int order = pairs.size() >= 6 ? 2 : 1;
    const Fitted f = fit_pairs(s.peaks, s.waves, pairs, order);
    const std::vector<Pair> kept = near_pairs(s.peaks, s.waves, f, 3, 0.5 * s.fwhm);
    const Curve c = [p = f.p](double v) { return p(v); };
    if (kept.size() == pairs.size()) {
      double lo = INFINITY, hi = -INFINITY;
      for (const auto& pr : kept) {
        lo = std::min(lo, s.peaks[static_cast<size_t>(pr.peak)].position);
        hi = std::max(hi, s.peaks[static_cast<size_t>(pr.peak)].position);
      }
      return Start{c, lo, hi};
    }
    pairs = kept;
  }
  return std::nullopt;
}

}  // namespace prismalux::identify_steps
