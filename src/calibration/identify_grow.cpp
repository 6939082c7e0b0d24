#include "calibration/identify_steps.h"

#include <algorithm>
#include <array>
#include <random>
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
// (A low order while the lines cover little of the spectrum: it
// extrapolates more steadily.)
int growth_order(size_t lines, double covered) {
  const int by_lines = lines < 6 ? 1 : lines < 10 ? 2 : lines < 15 ? 3 : lines < 24 ? 4 : 5;
  const int by_cover = covered < 0.35 ? 2 : covered < 0.7 ? 3 : 5;
  return std::min(by_lines, by_cover);
}

}  // namespace

// Where the curve is known (its standard error there, and the lines'
// scatter), lines are looked for closely; beyond, as far as it is
// uncertain, which the next order's fit of the same lines shows, and not at
// all where that is more than `tol`: in a dense list a wide search finds a
// wrong line.
double certain_tolerance(const Fitted& f, const Fitted* next_order, double x, double tol, double floor) {
  double e = 3 * prediction_error(f, x) + 3 * f.rms_px;
  if (next_order) {
    const double slope = std::fabs(f.p(x + 0.5) - f.p(x - 0.5));
    e += 2 * std::fabs(next_order->p(x) - f.p(x)) / slope;
  }
  if (!(e <= tol)) return 0.0;
  return std::max(e, floor);
}

// From a rough curve, good between lo and hi px, to a solution: match the
// lines there, fit, widen the region by a third of the matched lines' span
// (at least a tenth of the spectrum) beyond the outermost of them, tighten
// the tolerance once the region no longer grows, and again, until the
// matched lines no longer change. Grown this way a curve that bends is
// followed from where it is known, never far beyond its lines.
std::optional<Fitted> grow(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, Curve curve,
                           double lo, double hi, double xmin, double xmax, double tol, double final_tol,
                           const std::vector<Pair>& seed, double error_floor) {
  std::optional<Fitted> last_fit, next_order;
  std::vector<Pair> last;
  const double widest = tol;
  for (int round = 0; round < 60; ++round) {
    const std::function<double(double)> tol_at = [&](double x) {
      return last_fit ? std::min(certain_tolerance(*last_fit, next_order ? &*next_order : nullptr, x, widest, final_tol), tol)
                      : widest;
    };
    // The first round takes the start's own lines, when it has them: a wide
    // tolerance in a dense list would match many that are not listed.
    std::vector<Pair> pairs;
    for (const auto& pr : round == 0 && !seed.empty() ? seed : match(peaks, waves, curve, tol_at)) {
      const double x = peaks[static_cast<size_t>(pr.peak)].position;
      if (x >= lo && x <= hi) pairs.push_back(pr);
    }
    if (pairs.size() < 3) return last_fit;
    const auto covered = [&](const std::vector<Pair>& ps) {
      double a = INFINITY, b = -INFINITY;
      for (const auto& pr : ps) {
        a = std::min(a, peaks[static_cast<size_t>(pr.peak)].position);
        b = std::max(b, peaks[static_cast<size_t>(pr.peak)].position);
      }
      return b > a ? (b - a) / std::max(xmax - xmin, 1.0) : 0.0;
    };
    // The order the lines support, and one more when they ask for it: from
    // five lines more than its terms, when it halves their leave-one-out
    // residuals (a curve that bends more than the count of lines allows).
    int order = 1;
    const auto fit_grown = [&](const std::vector<Pair>& ps) {
      order = std::min(growth_order(ps.size(), covered(ps)), static_cast<int>(ps.size()) - 2);
      Fitted g = fit_pairs(peaks, waves, ps, order, error_floor);
      while (order < 5 && ps.size() >= static_cast<size_t>(order) + 6) {
        Fitted h = fit_pairs(peaks, waves, ps, order + 1, error_floor);
        if (!(h.loo_rms < 0.5 * g.loo_rms)) break;
        g = std::move(h);
        ++order;
      }
      return g;
    };
    Fitted f = fit_grown(pairs);
    // Robust: pairs far off the others' curve (3 times their robust spread,
    // and beyond the final tolerance) are dropped, until none is: a wide
    // tolerance in a dense list matches many lines that are not listed.
    std::vector<Pair> kept = f.pairs;
    for (int clip = 0; clip < 8; ++clip) {
      kept = near_pairs(peaks, waves, f, 3, final_tol);
      if (kept.size() < 3) return last_fit;
      if (kept.size() == f.pairs.size()) break;
      f = fit_grown(kept);
    }
    last_fit = f;
    next_order.reset();
    if (kept.size() >= static_cast<size_t>(order) + 5) next_order = fit_pairs(peaks, waves, kept, order + 1, error_floor);
    curve = [p = f.p](double v) { return p(v); };
    double line_lo = INFINITY, line_hi = -INFINITY;
    for (const auto& pr : kept) {
      line_lo = std::min(line_lo, peaks[static_cast<size_t>(pr.peak)].position);
      line_hi = std::max(line_hi, peaks[static_cast<size_t>(pr.peak)].position);
    }
    const double step = std::max((line_hi - line_lo) / 3, 0.1 * (xmax - xmin));
    const double new_lo = std::max(xmin, std::min(lo, line_lo - step));
    const double new_hi = std::min(xmax, std::max(hi, line_hi + step));
    const bool same = kept.size() == last.size() &&
                      std::equal(kept.begin(), kept.end(), last.begin(),
                                 [](const Pair& a, const Pair& b) { return a.peak == b.peak && a.line == b.line; });
    const bool grown = new_lo < lo || new_hi > hi;
    if (same && !grown && tol <= final_tol) break;
    last = kept;
    lo = new_lo, hi = new_hi;
    if (!grown) tol = std::max(final_tol, std::min(tol * 0.6, std::max(4 * f.rms_px, final_tol)));
  }
  return last_fit;
}

std::optional<Start> first_curve(const Search& s, std::vector<Pair> pairs) {
  if (pairs.size() < 3) return std::nullopt;
  const auto at = [&](const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; };
  const auto wave = [&](const Pair& p) { return s.waves[static_cast<size_t>(p.line)]; };
  // The largest subset that one parabola puts within `tol` px (a sample
  // consensus: parabolas through three of the pairs, in a fixed order of
  // draws): most of a candidate's correspondences are the votes of wrong
  // triples.
  const double tol = std::max(0.5 * s.fwhm, 1.0);
  std::mt19937 draw(static_cast<unsigned>(pairs.size()) * 2654435761u);
  std::uniform_int_distribution<size_t> any(0, pairs.size() - 1);
  std::vector<Pair> best;
  const int draws = pairs.size() <= 12 ? 220 : 400;
  for (int k = 0; k < draws; ++k) {
    std::array<size_t, 3> ix = {any(draw), any(draw), any(draw)};
    std::sort(ix.begin(), ix.end());
    if (ix[0] == ix[1] || ix[1] == ix[2]) continue;
    const double x0 = at(pairs[ix[0]]), x1 = at(pairs[ix[1]]), x2 = at(pairs[ix[2]]);
    const double y0 = wave(pairs[ix[0]]), y1 = wave(pairs[ix[1]]), y2 = wave(pairs[ix[2]]);
    if (!(x0 < x1 && x1 < x2)) continue;
    // Through the three points (divided differences); the dispersion must
    // keep its sign between them.
    const double d01 = (y1 - y0) / (x1 - x0), d12 = (y2 - y1) / (x2 - x1);
    if (!(d01 * d12 > 0)) continue;
    const double c2 = (d12 - d01) / (x2 - x0);
    const auto q = [&](double x) { return y0 + d01 * (x - x0) + c2 * (x - x0) * (x - x1); };
    const auto slope = [&](double x) { return d01 + c2 * (2 * x - x0 - x1); };
    std::vector<Pair> in;
    for (const auto& p : pairs) {
      const double x = at(p), sl = slope(x);
      if (sl * d01 > 0 && std::fabs((wave(p) - q(x)) / sl) <= tol) in.push_back(p);
    }
    if (in.size() > best.size()) best.swap(in);
  }
  if (best.size() < 4) return std::nullopt;
  // Refitted on its own lines (a straight line, or with six or more a
  // parabola), those off the curve left out.
  for (int round = 0; round < 4; ++round) {
    const int order = best.size() >= 6 ? 2 : 1;
    const Fitted f = fit_pairs(s, best, order);
    const std::vector<Pair> kept = near_pairs(s.peaks, s.waves, f, 3, tol);
    if (kept.size() < 4) return std::nullopt;
    if (kept.size() == best.size() || round == 3) {
      double lo = INFINITY, hi = -INFINITY;
      for (const auto& pr : kept) lo = std::min(lo, at(pr)), hi = std::max(hi, at(pr));
      return Start{[p = f.p](double v) { return p(v); }, lo, hi, kept};
    }
    best = kept;
  }
  return std::nullopt;
}

}  // namespace prismalux::identify_steps
