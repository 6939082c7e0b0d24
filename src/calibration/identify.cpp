#include "calibration/identify.h"

#include <Eigen/LU>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "calibration/polynomial_fit.h"
#include "console/console.h"

namespace prismalux {
namespace {

using Curve = std::function<double(double)>;  // px -> Å

// A detected line matched to a list line.
struct Pair {
  int peak = 0;
  int line = 0;
};

struct Fitted {
  Polynomial p;
  int order = 1;
  std::vector<Pair> pairs;
  std::vector<double> loo_px;  // leave-one-out residuals, px
  double loo_rms = INFINITY;   // their RMS, px
  double loo_chi = INFINITY;   // RMS of each divided by its line's standard error (as weighted)
  // Each residual divided by its line's standard error and by sqrt(1 - h):
  // the leave-one-out residual scaled by its expected spread, so that a
  // lone line at an end (high leverage) or a faint one is no outlier for
  // that alone. And their RMS.
  std::vector<double> z;
  double z_rms = INFINITY;  // (robust: 1.4826 times their median, at least 1)
  Eigen::MatrixXd cov;         // of the coefficients in t, scaled by the reduced chi-square
  double rms_px = INFINITY;
  double rms_angstrom = INFINITY;
};

double slope_at(const Curve& c, double x) { return c(x + 0.5) - c(x - 0.5); }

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

// The polynomial of `order` through the pairs, each line weighted by its
// position's standard error (with a floor of 0.02 px: no line is perfect),
// its residuals and the leave-one-out residuals r_i / (1 - h_ii) from the
// weighted hat matrix, in px.
Fitted fit_pairs(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, std::vector<Pair> pairs,
                 int order) {
  Fitted f;
  f.order = order;
  f.pairs = std::move(pairs);
  const size_t m = f.pairs.size();
  const Eigen::Index rows = static_cast<Eigen::Index>(m), n = order + 1;
  std::vector<double> x(m), y(m);
  double lo = INFINITY, hi = -INFINITY;
  for (size_t i = 0; i < m; ++i) {
    x[i] = peaks[static_cast<size_t>(f.pairs[i].peak)].position;
    y[i] = waves[static_cast<size_t>(f.pairs[i].line)];
    lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
  }
  f.p.shift = m ? 0.5 * (lo + hi) : 0;
  f.p.scale = m && hi > lo ? 0.5 * (hi - lo) : 1;
  Eigen::MatrixXd a(rows, n);
  Eigen::VectorXd b(rows), sw(rows);
  for (size_t i = 0; i < m; ++i) {
    const Eigen::Index r = static_cast<Eigen::Index>(i);
    const double err = peaks[static_cast<size_t>(f.pairs[i].peak)].error;
    sw[r] = 1 / std::sqrt((std::isfinite(err) ? err * err : 1.0) + 0.02 * 0.02);
    const double t = (x[i] - f.p.shift) / f.p.scale;
    double power = 1;
    for (Eigen::Index j = n - 1; j >= 0; --j) a(r, j) = power, power *= t;
    b[r] = y[i];
  }
  const Eigen::MatrixXd wa = sw.asDiagonal() * a;
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(wa);
  f.p.scaled_coef = qr.solve(Eigen::VectorXd(sw.cwiseProduct(b)));
  f.p.coef = f.p.scaled_coef;  // (only the scaled form is used here)
  Eigen::VectorXd h = Eigen::VectorXd::Ones(rows);
  if (rows > n && qr.rank() == n) {
    const Eigen::MatrixXd q = qr.householderQ() * Eigen::MatrixXd::Identity(rows, n);
    h = q.rowwise().squaredNorm();
  }
  double sq_px = 0, sq_a = 0;
  f.loo_px.resize(m);
  const Curve curve = [&](double v) { return f.p(v); };
  for (size_t i = 0; i < m; ++i) {
    const double r = y[i] - f.p(x[i]);
    const double s = std::fabs(slope_at(curve, x[i]));
    const double r_px = s > 0 ? r / s : INFINITY;
    sq_px += r_px * r_px;
    sq_a += r * r;
    const double lever = h[static_cast<Eigen::Index>(i)];
    f.loo_px[i] = lever < 1 - 1e-9 ? r_px / (1 - lever) : INFINITY;
  }
  if (rows > n && qr.rank() == n) {
    // Scaled by a robust reduced chi-square (from the median normalised
    // residual): a few blended lines do not inflate it, formal errors that
    // are all too small or too large are corrected.
    std::vector<double> z(m);
    for (size_t i = 0; i < m; ++i) z[i] = std::fabs((y[i] - f.p(x[i])) * sw[static_cast<Eigen::Index>(i)]);
    std::nth_element(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(m / 2), z.end());
    const double scale = 1.4826 * z[m / 2] * std::sqrt(static_cast<double>(rows) / static_cast<double>(rows - n));
    f.cov = Eigen::MatrixXd(wa.transpose() * wa).inverse() * (scale * scale);
  }
  if (rows > n) {
    double sq_loo = 0, sq_chi = 0, sq_z = 0;
    f.z.resize(m);
    for (size_t i = 0; i < m; ++i) {
      const double v = f.loo_px[i];
      sq_loo += v * v;
      const double c = v * sw[static_cast<Eigen::Index>(i)];
      sq_chi += c * c;
      const double lever = h[static_cast<Eigen::Index>(i)];
      f.z[i] = lever < 1 - 1e-9 ? c * std::sqrt(1 - lever) : INFINITY;
      sq_z += f.z[i] * f.z[i];
    }
    f.loo_chi = std::sqrt(sq_chi / static_cast<double>(m));
    // Their spread, robustly (a few outliers do not widen it), and never
    // below what the lines' errors alone give.
    std::vector<double> az(m);
    for (size_t i = 0; i < m; ++i) az[i] = std::fabs(f.z[i]);
    std::nth_element(az.begin(), az.begin() + static_cast<std::ptrdiff_t>(m / 2), az.end());
    f.z_rms = std::max(1.4826 * az[m / 2], 1.0);
    (void)sq_z;
    f.loo_rms = std::sqrt(sq_loo / static_cast<double>(m));
    f.rms_px = std::sqrt(sq_px / static_cast<double>(m));
    f.rms_angstrom = std::sqrt(sq_a / static_cast<double>(m));
  }
  return f;
}

// The standard error (px) of the fitted relation at x; infinite when the
// fit has no covariance.
double prediction_error(const Fitted& f, double x) {
  if (f.cov.rows() != f.order + 1) return INFINITY;
  const double t = (x - f.p.shift) / f.p.scale;
  Eigen::VectorXd a(f.order + 1);
  double power = 1;
  for (Eigen::Index j = f.order; j >= 0; --j) a[j] = power, power *= t;
  const double var = a.dot(f.cov * a);
  const double slope = std::fabs(f.p(x + 0.5) - f.p(x - 0.5));
  return slope > 0 ? std::sqrt(std::max(var, 0.0)) / slope : INFINITY;
}

// The pairs of a fit whose residual (px) is within `spreads` times their
// robust spread (1.4826 times the median absolute residual), and never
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
  const double cut = std::max(spreads * 1.4826 * sorted[sorted.size() / 2], floor);
  std::vector<Pair> kept;
  for (size_t i = 0; i < f.pairs.size(); ++i)
    if (res[i] <= cut) kept.push_back(f.pairs[i]);
  return kept;
}

// The order the lines support while a solution grows.
int growth_order(size_t lines) { return lines < 6 ? 1 : lines < 10 ? 2 : 3; }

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

// log P(X >= k) for X binomial(n, p).
double log_binomial_tail(int n, int k, double p) {
  if (k <= 0) return 0;
  if (k > n || p <= 0) return -INFINITY;
  if (p >= 1) return 0;
  double total = -INFINITY;
  for (int j = k; j <= n; ++j) {
    const double term = std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(p) +
                        (n - j) * std::log1p(-p);
    total = std::max(total, term) + std::log1p(std::exp(-std::fabs(total - term)));
  }
  return total;
}

struct Search {
  const std::vector<DetectedLine>& peaks;
  const std::vector<double>& waves;
  const LineList& list;
  double xmin, xmax, fwhm;
  int requested_order;
};

// Freedom of the search that found a solution, for the test against chance:
// how many distinguishable positions the constant and the linear term could
// take (the higher terms each count 0.1 N / w: a dispersion that changes by
// up to a tenth across the spectrum).
struct Freedom {
  double constant_px;  // range of the wavelength at the centre, in px
  double linear;       // range of the dispersion, as a factor of N / w
};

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
  const double tol = 0.3 * s.fwhm;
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
          v[i] = std::fabs(g.loo_px[i]) / std::sqrt((std::isfinite(err) ? err * err : 1.0) + 0.02 * 0.02);
        }
        std::vector<double> sorted = v;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
        const double cap = 5 * 1.4826 * sorted[sorted.size() / 2];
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

// How well the relation is determined where no line holds it (px): at
// every sample, twice its standard error plus how far the same lines fitted
// with one or two orders more (when they support it) move it; the largest. A
// relation good to a few hundredths where the lines are can be off by
// pixels beyond the last line.
// How certain (px) the relation must be at every sample: the wavelength
// of each sample to 0.3 px, with a margin for the estimate itself.
constexpr double kCertain = 0.25;

double worst_uncertainty(const Fitted& f, const Search& s) {
  // One and two orders more: a curve's next even or odd term.
  std::vector<Fitted> higher;
  for (int o = f.order + 1; o <= f.order + 2; ++o)
    if (f.pairs.size() >= static_cast<size_t>(o) + 4) higher.push_back(fit_pairs(s.peaks, s.waves, f.pairs, o));
  const Curve curve = [&](double v) { return f.p(v); };
  double worst = 0;
  for (int k = 0; k <= 64; ++k) {
    const double x = s.xmin + (s.xmax - s.xmin) * k / 64.0;
    double moved = 0;
    for (const auto& g : higher) moved = std::max(moved, std::fabs((g.p(x) - f.p(x)) / slope_at(curve, x)));
    worst = std::max(worst, 2 * prediction_error(f, x) + moved);
  }
  return worst;
}

// The list's strongest lines where the relation puts them: a right
// solution finds a line of the spectrum at most of them (intensities are
// uncertain by a factor of a few, not by a hundred); a wrong one, only as
// often as the spectrum's lines fall there by chance. Empty when they are
// found (or the list gives no intensities), else the reason.
std::string strong_lines_missing(const Search& s, const Fitted& f) {
  // In each third of the spectrum on its own: a solution right in one part
  // and wrong in another (a dense list, a bent polynomial) shows there.
  const Curve curve = [&](double v) { return f.p(v); };
  std::vector<double> at;
  for (const auto& d : s.peaks) at.push_back(f.p(d.position));
  const double n_px = std::max(s.xmax - s.xmin, 1.0);
  const double q = std::min(1.0, 2 * s.fwhm * static_cast<double>(s.peaks.size()) / n_px);
  static const char* const parts[] = {"first", "middle", "last"};
  for (int part = 0; part < 3; ++part) {
    const double x0 = s.xmin + n_px * part / 3, x1 = s.xmin + n_px * (part + 1) / 3;
    const double lo = std::min(f.p(x0), f.p(x1)), hi = std::max(f.p(x0), f.p(x1));
    std::vector<std::pair<double, double>> strong;  // intensity, wavelength
    for (const auto& l : s.list.lines)
      if (l.wavelength >= lo && l.wavelength <= hi && std::isfinite(l.intensity)) strong.push_back({l.intensity, l.wavelength});
    if (strong.size() < 4) continue;
    std::sort(strong.rbegin(), strong.rend());
    strong.resize(std::min<size_t>(6, strong.size()));
    const double reach = s.fwhm * std::fabs(slope_at(curve, 0.5 * (x0 + x1)));
    int found = 0;
    for (const auto& line : strong) {
      const double w = line.second;
      if (std::any_of(at.begin(), at.end(), [&](double a) { return std::fabs(a - w) <= reach; })) ++found;
    }
    const int k = static_cast<int>(strong.size());
    if (2 * found >= k && log_binomial_tail(k, found, q) < std::log(0.1)) continue;
    return "in the " + std::string(parts[part]) + " third of the spectrum only " + std::to_string(found) + " of the list's " +
           std::to_string(k) + " strongest lines there are seen";
  }
  return {};
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The result of a refined solution, judged by the gate.
Identification judge(const Search& s, const Fitted& f, const std::vector<char>& rejected_lines, const Freedom& freedom,
                     const std::string& hint) {
  Identification id;
  id.hint = hint;
  id.detected = static_cast<int>(s.peaks.size());
  id.median_fwhm = s.fwhm;
  id.order = f.order;
  id.relation.coef.assign(f.p.scaled_coef.data(), f.p.scaled_coef.data() + f.p.scaled_coef.size());
  id.relation.x0 = f.p.shift;
  id.relation.scale = f.p.scale;
  id.rms_px = f.rms_px;
  id.rms_angstrom = f.rms_angstrom;
  id.used = static_cast<int>(f.pairs.size());
  const Curve curve = [&](double v) { return f.p(v); };
  const double n_px = s.xmax - s.xmin;

  // The lines: those in the fit, and those the clipping took out.
  std::vector<Pair> shown = f.pairs;
  std::vector<char> used(shown.size(), 1);  // 1 used, 0 clipped, 2 blend
  const std::vector<char> blend = blended(s, curve);
  for (const auto& pr : match(s.peaks, s.waves, curve, 0.3 * s.fwhm))
    if (rejected_lines[static_cast<size_t>(pr.line)]) shown.push_back(pr), used.push_back(0);
    else if (blend[static_cast<size_t>(pr.line)]) shown.push_back(pr), used.push_back(2);
    else if (too_wide(s, pr)) shown.push_back(pr), used.push_back(3);
  std::vector<size_t> order(shown.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shown[a].peak < shown[b].peak; });
  double lo = INFINITY, hi = -INFINITY;
  for (size_t k : order) {
    const DetectedLine& d = s.peaks[static_cast<size_t>(shown[k].peak)];
    const ListLine& l = s.list.lines[static_cast<size_t>(shown[k].line)];
    IdentifiedLine il;
    il.position = d.position;
    il.error = d.error;
    il.fwhm = d.fwhm;
    il.wavelength = l.wavelength;
    il.name = l.name;
    il.residual = l.wavelength - f.p(d.position);
    il.residual_px = il.residual / slope_at(curve, d.position);
    il.used = used[k] == 1;
    if (used[k] == 0) il.why = "clipped (leave-one-out residual above 3 RMS)";
    if (used[k] == 2) il.why = "blend (another list line within the line's width)";
    if (used[k] == 3) il.why = "blend (wider than the other lines)";
    if (il.used) lo = std::min(lo, d.position), hi = std::max(hi, d.position);
    id.lines.push_back(il);
  }
  id.span = n_px > 0 && hi >= lo ? (hi - lo) / n_px : 0;

  // Chance: n detected lines put at random on the spectrum would land within
  // w px of one of the m list lines predicted inside it with probability
  // p = 2 w m / N each; the probability of at least k such hits, times the
  // number of distinguishable relations the search could have chosen
  // among, must stay below 0.001.
  const double w = std::max(3 * f.rms_px, 0.1);
  int predicted = 0;
  const double w_lo = std::min(f.p(s.xmin), f.p(s.xmax)), w_hi = std::max(f.p(s.xmin), f.p(s.xmax));
  for (double wl : s.waves)
    if (wl >= w_lo && wl <= w_hi) ++predicted;
  int hits = 0;
  for (const auto& l : id.lines)
    if (l.used && std::fabs(l.residual_px) <= w) ++hits;
  const double p = std::min(1.0, 2 * w * predicted / std::max(n_px, 1.0));
  const double log_trials = std::log(std::max(freedom.constant_px / w, 1.0)) +
                            std::log(std::max(freedom.linear * n_px / w, 1.0)) +
                            std::max(0, f.order - 1) * std::log(std::max(0.1 * n_px / w, 1.0));
  const double log_chance = log_binomial_tail(id.detected, hits, p) + log_trials;
  id.chance = std::exp(std::min(0.0, log_chance));

  // The gate.
  double worst_z = 0;
  for (double v : f.z) worst_z = std::max(worst_z, std::fabs(v));
  const int needed = std::max(f.order + 3, 6);
  std::string fault;
  if (id.used < needed)
    fault = std::to_string(id.used) + " lines fit (at least " + std::to_string(needed) + " are needed)";
  else if (!(f.rms_px <= 0.15 * s.fwhm))
    fault = "the RMS (" + fixed(f.rms_px, 3) + " px) is above 0.15 of the lines' width (" + fixed(0.15 * s.fwhm, 3) + " px)";
  else if (!(worst_z <= 3 * f.z_rms + 1e-12))
    fault = "a line's leave-one-out residual is " + fixed(worst_z / f.z_rms, 1) + " times their RMS (at most 3)";
  else if (const double e = worst_uncertainty(f, s); !(e <= kCertain))
    fault = "the relation is uncertain by " + fixed(e, 2) + " px where no line holds it (at most " + fixed(kCertain, 2) + ")";
  else if (id.span < 0.6)
    fault = "the lines span " + std::to_string(std::lround(100 * id.span)) + " % of the spectrum (at least 60 % are needed)";
  else if (!(log_chance < std::log(1e-3)))
    fault = "so many matches could be chance at this list's density";
  else if (const std::string missing = strong_lines_missing(s, f); !missing.empty())
    fault = missing;
  id.accepted = fault.empty();
  if (!id.accepted) id.why = id.fault = fault;
  return id;
}

// Candidate relations from the spacings of three lines at a time: the
// ratio of the two spacings of three detected lines is matched to the same
// ratio of three list lines, and each match votes for a dispersion and a
// wavelength at the centre. The most voted places give the starts.
struct Candidate {
  std::vector<Pair> pairs;  // the correspondences that voted for it
  int votes = 0;
};

std::vector<Candidate> vote(const Search& s, double d_lo, double d_hi, double c_lo, double c_hi) {
  const std::vector<DetectedLine>& peaks = s.peaks;
  const double xc = 0.5 * (s.xmin + s.xmax), n_px = s.xmax - s.xmin;
  // The strongest lines take part (at most 60).
  std::vector<int> strong(peaks.size());
  std::iota(strong.begin(), strong.end(), 0);
  std::sort(strong.begin(), strong.end(), [&](int a, int b) { return peaks[static_cast<size_t>(a)].height > peaks[static_cast<size_t>(b)].height; });
  if (strong.size() > 60) strong.resize(60);
  std::sort(strong.begin(), strong.end());
  // List lines in the range the hint allows.
  std::vector<int> lines;
  for (size_t j = 0; j < s.waves.size(); ++j)
    if (s.waves[j] >= c_lo - 0.5 * d_hi * n_px && s.waves[j] <= c_hi + 0.5 * d_hi * n_px) lines.push_back(static_cast<int>(j));
  constexpr int kPeakSkip = 4, kLineSkip = 6;
  // The list's triples in bins of their spacing ratio, each bin ordered by
  // the triple's width (log Å): a detected triple looks only at the ratios
  // it could be and at the widths its span allows at the hint's dispersions.
  struct Triple {
    double ratio, log_width;
    int a, b, c;
  };
  constexpr int kRatioBins = 256;
  std::vector<std::vector<Triple>> bins(kRatioBins);
  for (size_t a = 0; a < lines.size(); ++a)
    for (size_t b = a + 1; b < lines.size() && b <= a + kLineSkip; ++b)
      for (size_t c = b + 1; c < lines.size() && c <= b + kLineSkip; ++c) {
        const double la = s.waves[static_cast<size_t>(lines[a])], lb = s.waves[static_cast<size_t>(lines[b])],
                     lc = s.waves[static_cast<size_t>(lines[c])];
        if (lc - la > d_hi * n_px) break;
        if (!(lc > la)) continue;
        const double ratio = (lb - la) / (lc - la);
        bins[static_cast<size_t>(std::clamp(static_cast<int>(ratio * kRatioBins), 0, kRatioBins - 1))].push_back(
            {ratio, std::log(lc - la), lines[a], lines[b], lines[c]});
      }
  for (auto& bin : bins)
    std::sort(bin.begin(), bin.end(), [](const Triple& x, const Triple& y) { return x.log_width < y.log_width; });

  constexpr double kLogStep = 0.02, kCentreStep = 0.01;
  auto key_of = [&](double d, double centre, int dir) -> long long {
    const long long kd = static_cast<long long>(std::floor(std::log(std::fabs(d)) / kLogStep));
    const double width = std::exp((static_cast<double>(kd) + 0.5) * kLogStep) * n_px * kCentreStep;
    const long long kc = static_cast<long long>(std::floor(centre / width));
    return ((kd + 1000) << 32) ^ ((kc + (1LL << 28)) << 1) ^ (dir > 0 ? 1 : 0);
  };
  // Every vote: its place, and the three correspondences it stands for.
  struct Vote {
    long long key;
    std::array<int, 6> pairs;  // detected i, j, k; list a, b, c
  };
  std::vector<Vote> votes;
  const double log_lo = std::log(d_lo), log_hi = std::log(d_hi);
  for (size_t i = 0; i < strong.size(); ++i)
    for (size_t j = i + 1; j < strong.size() && j <= i + kPeakSkip; ++j)
      for (size_t k = j + 1; k < strong.size() && k <= j + kPeakSkip; ++k) {
        const double pi = peaks[static_cast<size_t>(strong[i])].position, pj = peaks[static_cast<size_t>(strong[j])].position,
                     pk = peaks[static_cast<size_t>(strong[k])].position;
        const double span = pk - pi;
        if (!(span > 0)) continue;
        const double r = (pj - pi) / span, tol = 0.5 / span + 0.004, log_span = std::log(span);
        for (int dir : {1, -1}) {
          const double want = dir > 0 ? r : 1 - r;
          const int first = std::max(0, static_cast<int>((want - tol) * kRatioBins));
          const int last = std::min(kRatioBins - 1, static_cast<int>((want + tol) * kRatioBins));
          for (int bin = first; bin <= last; ++bin) {
            const auto& triples = bins[static_cast<size_t>(bin)];
            auto it = std::lower_bound(triples.begin(), triples.end(), log_span + log_lo,
                                       [](const Triple& t, double v) { return t.log_width < v; });
            for (; it != triples.end() && it->log_width <= log_span + log_hi; ++it) {
              if (std::fabs(it->ratio - want) > tol) continue;
              const double la = s.waves[static_cast<size_t>(it->a)], lc = s.waves[static_cast<size_t>(it->c)];
              const double d = dir * (lc - la) / span;
              const double centre = dir > 0 ? la + d * (xc - pi) : lc + d * (xc - pi);
              if (centre < c_lo || centre > c_hi) continue;
              votes.push_back({key_of(d, centre, dir), dir > 0 ? std::array<int, 6>{strong[i], strong[j], strong[k], it->a, it->b, it->c}
                                                             : std::array<int, 6>{strong[i], strong[j], strong[k], it->c, it->b, it->a}});
            }
          }
        }
      }
  std::unordered_map<long long, int> counts;
  counts.reserve(votes.size());
  for (const auto& v : votes) ++counts[v.key];
  if (counts.empty()) return {};

  // Places by their votes with their neighbours' (the non-linearity spreads
  // a solution over a few places), the best few, apart from each other.
  auto unpack = [](long long key) {
    return std::array<long long, 3>{(key >> 32) - 1000, ((key & 0xffffffffLL) >> 1) - (1LL << 28), key & 1};
  };
  auto pack = [](long long kd, long long kc, long long dir) { return ((kd + 1000) << 32) ^ ((kc + (1LL << 28)) << 1) ^ dir; };
  std::vector<std::pair<int, long long>> scored;
  for (const auto& [key, count] : counts) {
    const auto [kd, kc, dir] = unpack(key);
    int sum = 0;
    for (long long a = -1; a <= 1; ++a)
      for (long long b = -1; b <= 1; ++b)
        if (const auto it = counts.find(pack(kd + a, kc + b, dir)); it != counts.end()) sum += it->second;
    scored.push_back({sum, key});
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  std::vector<long long> chosen;
  for (const auto& [score, key] : scored) {
    if (chosen.size() >= 12) break;
    const auto [kd, kc, dir] = unpack(key);
    bool near = false;
    for (long long c : chosen) {
      const auto [ckd, ckc, cdir] = unpack(c);
      if (cdir == dir && std::llabs(ckd - kd) <= 2 && std::llabs(ckc - kc) <= 2) near = true;
    }
    if (!near) chosen.push_back(key);
  }
  std::unordered_map<long long, size_t> owner;  // a place (and its neighbours) -> candidate
  for (size_t c = 0; c < chosen.size(); ++c) {
    const auto [kd, kc, dir] = unpack(chosen[c]);
    for (long long a = -1; a <= 1; ++a)
      for (long long b = -1; b <= 1; ++b) owner.emplace(pack(kd + a, kc + b, dir), c);
  }
  std::vector<std::unordered_map<long long, int>> pair_votes(chosen.size());
  for (const auto& v : votes) {
    const auto it = owner.find(v.key);
    if (it == owner.end()) continue;
    for (size_t q = 0; q < 3; ++q) ++pair_votes[it->second][(static_cast<long long>(v.pairs[q]) << 32) | v.pairs[q + 3]];
  }
  std::vector<Candidate> out;
  for (size_t c = 0; c < chosen.size(); ++c) {
    // Each detected line to the list line it was most often matched with;
    // each list line to one detected line.
    std::vector<std::pair<int, long long>> votes;
    for (const auto& [key, n] : pair_votes[c]) votes.push_back({n, key});
    std::sort(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    std::unordered_map<int, int> peak_taken, line_taken;
    Candidate cand;
    for (const auto& [n, key] : votes) {
      const int peak = static_cast<int>(key >> 32), line = static_cast<int>(key & 0xffffffffLL);
      if (peak_taken.count(peak) || line_taken.count(line)) continue;
      peak_taken[peak] = line_taken[line] = 1;
      cand.pairs.push_back({peak, line});
      cand.votes += n;
    }
    std::sort(cand.pairs.begin(), cand.pairs.end(), [](const Pair& a, const Pair& b) { return a.peak < b.peak; });
    out.push_back(std::move(cand));
  }
  return out;
}

// A robust first curve through a candidate's correspondences: a straight
// line (or with six or more, a parabola) with the outliers left out.
struct Start {
  Curve curve;
  double lo = 0, hi = 0;  // px: where its lines are
};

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

bool better(const Identification& a, const Identification& b) {
  if (a.accepted != b.accepted) return a.accepted;
  // Among refused ones, one whose lines fit beats one that matched by chance.
  const bool a_fits = a.rms_px <= 0.15 * a.median_fwhm, b_fits = b.rms_px <= 0.15 * b.median_fwhm;
  if (a_fits != b_fits) return a_fits;
  if (a.used != b.used) return a.used > b.used;
  return a.rms_px < b.rms_px;
}

Identification solve(const Search& s, const Start& start, double tol, const Freedom& freedom, const std::string& hint) {
  const auto grown = grow(s.peaks, s.waves, start.curve, start.lo, start.hi, s.xmin, s.xmax, tol, 0.3 * s.fwhm);
  Identification none;
  none.hint = hint;
  none.detected = static_cast<int>(s.peaks.size());
  none.median_fwhm = s.fwhm;
  if (!grown) return none;
  std::vector<char> rejected(s.waves.size(), 0);
  const Fitted f = refine(s, *grown, rejected);
  if (f.pairs.size() < 3 || !std::isfinite(f.rms_px)) return none;
  return judge(s, f, rejected, freedom, hint);
}

// What to try after a refusal.
void advise(Identification& id, bool had_range, const std::string& list_name) {
  std::string numbers = "the best candidate matched " + std::to_string(id.used) + " of " + std::to_string(id.detected) +
                        " detected lines";
  if (std::isfinite(id.rms_px)) numbers += ", RMS " + fixed(id.rms_px, 3) + " px";
  const std::string reason = id.why.empty() ? "" : " (" + id.why + ")";
  std::string advice;
  if (id.detected < 6)
    advice = "Fewer than six lines stand out of the noise: a longer exposure of the lamp, or another channel.";
  else if (!had_range)
    advice = "Give the approximate range of the spectrum (e.g. 3800-7500), or mark two lines with mode 3 first; is " +
             list_name + " the lamp's list?";
  else
    advice = "Check the range and the list (" + list_name + "), or mark two lines with mode 3 first.";
  id.why = "No identification: " + numbers + reason + ". " + advice;
}

}  // namespace

Identification identify_detected(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                 const IdentifyHint& hint, const IdentifyOptions& options) {
  std::vector<double> waves;
  for (const auto& l : list.lines) waves.push_back(l.wavelength);
  LineList sorted_list = list;
  {
    std::vector<size_t> idx(list.lines.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return list.lines[a].wavelength < list.lines[b].wavelength; });
    for (size_t k = 0; k < idx.size(); ++k) sorted_list.lines[k] = list.lines[idx[k]], waves[k] = list.lines[idx[k]].wavelength;
  }
  const Search s{found.lines, waves, sorted_list, xmin, xmax, std::max(found.median_fwhm, 1.0), options.order};
  const double n_px = std::max(xmax - xmin, 1.0);
  Identification best;
  best.detected = static_cast<int>(found.lines.size());
  best.median_fwhm = found.median_fwhm;
  best.used = 0;
  if (found.lines.size() < 3 || waves.size() < 3) {
    best.why = best.fault = found.lines.size() < 3 ? "too few lines in the spectrum" : "too few lines in the list";
    advise(best, hint.range.has_value(), list.name);
    return best;
  }
  auto consider = [&](Identification id) {
    if (best.used == 0 || better(id, best)) best = std::move(id);
  };

  std::optional<std::pair<double, double>> range = hint.range;
  // (a) The current calibration, shifted to where the lines are.
  if (hint.current) {
    const Relation r = *hint.current;
    const Curve base = [r](double v) { return r(v); };
    // The shift: the most common offset between detected lines and list
    // lines predicted within 40 px of them.
    const double bin = std::max(0.5 * s.fwhm, 0.5);
    std::unordered_map<long long, int> hist;
    for (const auto& d : found.lines) {
      const double w = base(d.position), sl = slope_at(base, d.position);
      if (!std::isfinite(w) || !(std::fabs(sl) > 0)) continue;
      const auto lo = std::lower_bound(waves.begin(), waves.end(), w - 40 * std::fabs(sl));
      for (auto it = lo; it != waves.end() && *it <= w + 40 * std::fabs(sl); ++it)
        ++hist[std::llround((d.position - (d.position + (*it - w) / sl)) / bin)];
    }
    long long mode = 0;
    int most = -1;
    for (const auto& [k, n] : hist) {
      const int sum = n + (hist.count(k - 1) ? hist[k - 1] : 0) + (hist.count(k + 1) ? hist[k + 1] : 0);
      if (sum > most || (sum == most && std::llabs(k) < std::llabs(mode))) most = sum, mode = k;
    }
    const double shift = static_cast<double>(mode) * bin;
    const Curve shifted = [r, shift](double v) { return r(v - shift); };
    // Grown from the middle half, where a rough dispersion errs least.
    const double quarter = 0.25 * (xmax - xmin);
    consider(solve(s, {shifted, xmin + quarter, xmax - quarter}, std::max(1.5 * s.fwhm, 2.0), {120, 0.1},
                   "current calibration"));
    if (best.accepted || !options.search) {
      if (!best.accepted) advise(best, true, list.name);
      return best;
    }
    if (!range) range = std::make_pair(r(xmin), r(xmax));
  }

  // (b) A range, or (c) none: the pattern search.
  double d_lo = 0.1, d_hi = 20, c_lo = waves.front() - 0.5 * 20 * n_px, c_hi = waves.back() + 0.5 * 20 * n_px;
  Freedom freedom{std::max(n_px, (waves.back() - waves.front()) / 0.1), std::log(200.0)};
  if (range) {
    const double lo = std::min(range->first, range->second), hi = std::max(range->first, range->second);
    const double span = hi - lo;
    d_lo = 0.75 * span / n_px;
    d_hi = 1.3 * span / n_px;
    c_lo = 0.5 * (lo + hi) - 0.15 * span;
    c_hi = 0.5 * (lo + hi) + 0.15 * span;
    freedom = {0.3 * n_px, std::log(1.3 / 0.75)};
  } else {
    c_lo = waves.front() - 0.4 * d_hi * n_px;
    c_hi = waves.back() + 0.4 * d_hi * n_px;
  }
  const std::string hint_name = hint.range ? "range" : hint.current ? "current calibration" : "none";
  for (const Candidate& c : vote(s, d_lo, d_hi, c_lo, c_hi)) {
    const auto start = first_curve(s, c.pairs);
    if (!start) continue;
    consider(solve(s, *start, std::max(2.0 * s.fwhm, 3.0), freedom, hint_name));
    // The candidates come most voted first: the first that passes the gate
    // is the solution.
    if (best.accepted) break;
  }
  if (!best.accepted) advise(best, range.has_value(), list.name);
  return best;
}

namespace {

// The lines of one channel, its rows in order of rising position (a table
// may run the other way) and rows without a position left out.
LineSearch lines_of(const SpectrumTable& raw, int channel, bool absorption) {
  std::vector<std::pair<double, double>> rows;
  for (Eigen::Index i = 0; i < raw.rows(); ++i)
    if (std::isfinite(raw(i, 0))) rows.push_back({raw(i, 0), channel >= 1 && channel < raw.cols() ? raw(i, channel) : NAN});
  if (!std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; }))
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> x, y;
  for (const auto& [position, value] : rows) x.push_back(position), y.push_back(value);
  return find_lines(x, y, absorption ? -1 : 1);
}

}  // namespace

Identification identify_lines(const SpectrumTable& raw, int channel, const LineList& list, const IdentifyHint& hint,
                              const IdentifyOptions& options) {
  const LineSearch found = lines_of(raw, channel, list.absorption);
  const auto [xmin, xmax] = raw_span(raw);
  return identify_detected(found, xmin, xmax, list, hint, options);
}

Identification refit_identification(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                    const Identification& previous, int order) {
  IdentifyHint hint;
  hint.current = previous.relation;
  IdentifyOptions options;
  options.order = order;
  options.search = false;
  return identify_detected(found, xmin, xmax, list, hint, options);
}

bool fit_used_lines(Identification& id, int order) {
  std::vector<DetectedLine> peaks;
  std::vector<double> waves;
  std::vector<Pair> pairs;
  for (const auto& l : id.lines) {
    if (!l.used) continue;
    pairs.push_back({static_cast<int>(peaks.size()), static_cast<int>(waves.size())});
    peaks.push_back({l.position, l.error, l.fwhm, 1, 1});
    waves.push_back(l.wavelength);
  }
  if (order < 0 || pairs.size() < static_cast<size_t>(order) + 1 || pairs.empty()) return false;
  const Fitted f = fit_pairs(peaks, waves, pairs, order);
  id.order = order;
  id.relation.coef.assign(f.p.scaled_coef.data(), f.p.scaled_coef.data() + f.p.scaled_coef.size());
  id.relation.x0 = f.p.shift;
  id.relation.scale = f.p.scale;
  id.relation.shift = 0;
  const Curve curve = [&](double v) { return f.p(v); };
  double sq_a = 0, sq_px = 0;
  for (auto& l : id.lines) {
    l.residual = l.wavelength - f.p(l.position);
    l.residual_px = l.residual / slope_at(curve, l.position);
    if (l.used) sq_a += l.residual * l.residual, sq_px += l.residual_px * l.residual_px;
  }
  id.used = static_cast<int>(pairs.size());
  id.rms_angstrom = std::sqrt(sq_a / static_cast<double>(pairs.size()));
  id.rms_px = std::sqrt(sq_px / static_cast<double>(pairs.size()));
  return true;
}

ChannelLines busiest_channel(const SpectrumTable& raw, const std::vector<int>& channels, bool absorption) {
  ChannelLines best;
  bool first = true;
  for (int c : channels) {
    if (c < 1 || c >= raw.cols()) continue;
    LineSearch found = lines_of(raw, c, absorption);
    if (first || found.lines.size() > best.found.lines.size()) best = {c, std::move(found)};
    first = false;
  }
  return best;
}

Calibration identification_calibration(const Identification& id, const SpectrumTable& raw, const std::string& source,
                                       const std::string& list_name, const std::string& suffix) {
  char rms[64];
  std::snprintf(rms, sizeof rms, "%.4f A (%.3f px)", id.rms_angstrom, id.rms_px);
  const std::string how = "lamp lines identified in the list " + list_name + ": " + std::to_string(id.used) +
                          " lines, polynomial of order " + std::to_string(id.order) + ", RMS " + rms + suffix;
  Calibration c = new_calibration(id.relation, raw, source, how);
  for (const auto& l : id.lines)
    c.lines.push_back({l.position, l.error, l.wavelength, l.name, l.residual, l.used, l.why});
  c.rms_angstrom = id.rms_angstrom;
  c.rms_px = id.rms_px;
  return c;
}

}  // namespace prismalux

namespace prismalux {

std::optional<std::pair<double, double>> parse_range(std::string_view text) {
  const std::string t(trim(text));
  for (const char* sep : {"..", "-", ",", " "}) {
    const size_t at = t.find(sep, 1);  // a "-" at the start is a sign
    if (at == std::string::npos) continue;
    const auto a = parse_decimal(trim(std::string_view(t).substr(0, at)));
    const auto b = parse_decimal(trim(std::string_view(t).substr(at + std::string(sep).size())));
    if (a && b && std::isfinite(*a) && std::isfinite(*b) && *a > 0 && *b > 0 && *a != *b) return std::make_pair(*a, *b);
  }
  return std::nullopt;
}

std::vector<std::string> identification_table(const Identification& id, const std::string& list_name) {
  std::vector<std::string> out;
  char row[256];
  std::snprintf(row, sizeof row, "Identified %d lines of %s among %d found in the spectrum (order %d):", id.used,
                list_name.c_str(), id.detected, id.order);
  out.push_back(row);
  out.push_back("    N  position (px)       wavelength (A)  name            residual (A)     (px)");
  int k = 0;
  for (const auto& l : id.lines) {
    std::snprintf(row, sizeof row, "  %3d  %9.3f +- %5.3f  %10.3f      %-14s  %+10.4f  %+7.3f%s%s", ++k, l.position,
                  std::isfinite(l.error) ? l.error : 0.0, l.wavelength, l.name.empty() ? "-" : l.name.c_str(), l.residual,
                  l.residual_px, l.used ? "" : "  left out: ", l.used ? "" : l.why.c_str());
    out.push_back(row);
  }
  std::snprintf(row, sizeof row, "RMS of the residuals: %.4f A (%.4f px) over %d lines", id.rms_angstrom, id.rms_px, id.used);
  out.push_back(row);
  return out;
}

}  // namespace prismalux
