// Re-identification against a reference calibration of the same setup.
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <optional>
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
  const double max_shift = LIKE_MAX_SHIFT_PX * found.pixel;
  const double tol = std::max(0.5 * found.median_fwhm, 1.0);
  // The detected lines' density, for what chance would match.
  const double n_px = std::max(xmax - xmin, 1.0);
  const double density = static_cast<double>(found.lines.size()) / n_px;
  std::vector<double> det;
  for (const auto& d : found.lines) det.push_back(d.position);
  // Every stretch in steps that move the ends by half the tolerance; for
  // each, the shifts that bring a reference line onto a detected one, in
  // bins of the tolerance; the best shift and stretch match the most.
  // (The lines that can match lie on the arc, moved by at most the largest
  // shift: whatever range a reference claims, the steps are bounded by the
  // arc's size.)
  const double half_span =
      std::clamp(0.5 * (reference.xmax - reference.xmin), 1.0, std::max(xmax - xmin, 1.0) + 2 * max_shift);
  const double k_step = 0.5 * tol / half_span;
  const int k_steps = static_cast<int>(std::ceil(LIKE_MAX_STRETCH / k_step));
  std::vector<int> bins(static_cast<size_t>(2 * max_shift / tol) + 3);
  for (int ks = -k_steps; ks <= k_steps; ++ks) {
    const double k = ks * k_step;
    std::fill(bins.begin(), bins.end(), 0);
    for (double r : ref) {
      const double moved = centre + (r - centre) * (1 + k);
      const auto lo = std::lower_bound(det.begin(), det.end(), moved - max_shift);
      for (auto it = lo; it != det.end() && *it <= moved + max_shift; ++it)
        ++bins[static_cast<size_t>((*it - moved + max_shift) / tol)];
    }
    for (size_t b = 0; b + 1 < bins.size(); ++b) {
      const int votes = bins[b] + bins[b + 1];
      if (votes <= m.matched) continue;
      // The shift: the mean offset of the pairs in the two bins.
      const double from = static_cast<double>(b) * tol - max_shift, to = from + 2 * tol;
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
  const double places = (2 * max_shift / tol) * (2 * k_steps + 1);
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

namespace {

using identify_steps::Fitted;
using identify_steps::Pair;
using identify_steps::Search;

// P(alpha t + beta) in powers of t, highest first, for P given highest first.
Eigen::VectorXd composed(const std::vector<double>& coef, double alpha, double beta) {
  const Eigen::Index n = static_cast<Eigen::Index>(coef.size());
  Eigen::VectorXd low = Eigen::VectorXd::Zero(n);  // lowest power first
  for (double c : coef) {
    for (Eigen::Index k = n - 1; k >= 1; --k) low[k] = alpha * low[k - 1] + beta * low[k];
    low[0] = beta * low[0] + c;
  }
  return low.reverse();
}

// The reference's relation moved onto the new positions by the straight
// line x = a + b u, u being where each pair's line was in the reference
// (`ref_at`, by list line; its residual there moves with it): a and b
// fitted to the pairs, weighted by the lines' errors, and the line whose
// scaled leave-one-out
// residual is largest beyond 3 times their spread clipped, one at a time
// (at most a fifth, their list lines to `gone`). The shape stays the
// reference's, determined from all its lines: the lines found now need
// determine only the move. Statistics as fit_pairs gives them; the
// coefficients' covariance is that of a and b carried over.
Fitted moved_fit(const Search& s, const Relation& ref, const std::vector<double>& ref_at, std::vector<Pair> pairs,
                 std::vector<int>& gone) {
  const size_t most_gone = pairs.size() / 5;
  for (size_t round = 0;; ++round) {
    Fitted f;
    f.order = static_cast<int>(ref.coef.size()) - 1;
    f.shape_from_reference = true;
    f.pairs = pairs;
    const size_t m = pairs.size();
    if (m < 3) return f;
    std::vector<double> x(m), u(m), w(m), sw(m);
    Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();
    Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
    for (size_t i = 0; i < m; ++i) {
      const DetectedLine& d = s.peaks[static_cast<size_t>(pairs[i].peak)];
      x[i] = d.position;
      u[i] = ref_at[static_cast<size_t>(pairs[i].line)];
      w[i] = s.waves[static_cast<size_t>(pairs[i].line)];
      const double err = std::isfinite(d.error) ? d.error : 1.0;
      sw[i] = 1 / std::sqrt(err * err + std::pow(POSITION_ERROR_FLOOR * s.pixel, 2));
      const Eigen::Vector2d row(1, u[i]);
      normal += sw[i] * sw[i] * row * row.transpose();
      rhs += sw[i] * sw[i] * x[i] * row;
    }
    if (!(std::fabs(normal.determinant()) > 0)) return f;
    const Eigen::Matrix2d inverse = normal.inverse();
    const Eigen::Vector2d ab = inverse * rhs;
    const double a = ab[0], b = ab[1];
    if (!(b > 0) || !std::isfinite(a)) return f;
    const double at_ref = ref.shift + ref.x0;
    f.p.scaled_coef = Eigen::Map<const Eigen::VectorXd>(ref.coef.data(), static_cast<Eigen::Index>(ref.coef.size()));
    f.p.shift = a + b * at_ref;
    f.p.scale = b * ref.scale;
    const identify_steps::Curve curve = [&](double v) { return f.p(v); };
    f.loo_px.resize(m);
    f.z.resize(m);
    double sq_px = 0, sq_a = 0, sq_loo = 0, sq_chi = 0;
    std::vector<double> normalised(m), az(m);
    for (size_t i = 0; i < m; ++i) {
      const double r = w[i] - f.p(x[i]);
      const double r_px = r / identify_steps::slope_at(curve, x[i]);
      const Eigen::Vector2d row(1, u[i]);
      const double lever = sw[i] * sw[i] * row.dot(inverse * row);
      f.loo_px[i] = lever < 1 - 1e-9 ? r_px / (1 - lever) : INFINITY;
      f.z[i] = lever < 1 - 1e-9 ? f.loo_px[i] * sw[i] * std::sqrt(1 - lever) : INFINITY;
      sq_px += r_px * r_px, sq_a += r * r;
      sq_loo += f.loo_px[i] * f.loo_px[i];
      sq_chi += f.loo_px[i] * sw[i] * f.loo_px[i] * sw[i];
      normalised[i] = std::fabs(r_px * sw[i]);
      az[i] = std::fabs(f.z[i]);
    }
    const auto median = [](std::vector<double> v) {
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    const double md = static_cast<double>(m);
    f.rms_px = std::sqrt(sq_px / md);
    f.rms_angstrom = std::sqrt(sq_a / md);
    f.loo_rms = std::sqrt(sq_loo / md);
    f.loo_chi = std::sqrt(sq_chi / md);
    f.z_rms = std::max(MAD_TO_SIGMA * median(az), 1.0);
    // The covariance of the coefficients (in t = (x - p.shift) / p.scale)
    // from that of a and b (scaled by the robust reduced chi-square), by
    // central differences of the moved polynomial.
    const double chi = MAD_TO_SIGMA * median(normalised) * std::sqrt(md / std::max(md - 2, 1.0));
    const Eigen::Matrix2d cov_ab = inverse * (chi * chi);
    const auto coef_at = [&](double da, double db) {
      const double alpha = b / (b + db), beta = ((b * at_ref - da) / (b + db) - at_ref) / ref.scale;
      return composed(ref.coef, alpha, beta);
    };
    const double da = 0.01, db = 1e-5 * b;
    Eigen::MatrixXd jac(f.p.scaled_coef.size(), 2);
    jac.col(0) = (coef_at(da, 0) - coef_at(-da, 0)) / (2 * da);
    jac.col(1) = (coef_at(0, db) - coef_at(0, -db)) / (2 * db);
    f.cov = jac * cov_ab * jac.transpose();
    size_t worst = 0;
    for (size_t i = 1; i < m; ++i)
      if (std::fabs(f.z[i]) > std::fabs(f.z[worst])) worst = i;
    if (round >= most_gone || !(std::fabs(f.z[worst]) > 3 * f.z_rms) || m <= static_cast<size_t>(MIN_LINES))
      return f;
    gone.push_back(pairs[worst].line);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(worst));
  }
}

}  // namespace

Identification reidentify(const LineSearch& found, double xmin, double xmax, const Calibration& reference,
                          const LineList& list, const LikeMatch& m, int order) {
  using namespace identify_steps;
  // The reference's used lines, as a list (with the list's entry of each,
  // when it has one: its intensity, for the gate's figure of merit).
  LineList own;
  own.name = list.name;
  own.absorption = list.absorption;
  std::vector<double> moved_at;  // where each lies now, px
  std::vector<double> ref_at;    // where it was in the reference, px
  std::vector<std::pair<double, double>> by_wave;
  for (const auto& l : reference.lines)
    if (l.used && std::isfinite(l.wavelength) && std::isfinite(l.position)) by_wave.push_back({l.wavelength, l.position});
  std::sort(by_wave.begin(), by_wave.end());
  for (const auto& [wave, position] : by_wave) {
    moved_at.push_back(m.centre + (position - m.centre) * (1 + m.stretch) + m.shift_px);
    ref_at.push_back(position);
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
  }
  std::vector<double> waves;
  for (const auto& l : own.lines) waves.push_back(l.wavelength);
  const int n_order = order > 0 ? order : std::clamp(static_cast<int>(reference.relation.coef.size()) - 1, 1, 5);
  std::vector<int> every(waves.size());
  for (size_t k = 0; k < every.size(); ++k) every[k] = static_cast<int>(k);
  const Search s{found.lines, waves, own, xmin, xmax, std::max(found.median_fwhm, 1.0), n_order, waves, every, found.pixel};
  Identification none;
  none.detected = static_cast<int>(found.lines.size());
  none.median_fwhm = found.median_fwhm;
  none.pixel = found.pixel;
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
  // The reference moved (its shape kept, the move fitted), or its order
  // fitted anew (or the order asked for): whichever the lines support
  // better by their information criterion, the move's two terms against
  // the polynomial's, unless only the other passes the gate. Lines off the
  // others' curve (a blend that was not one before) clipped.
  // The move alone, once (its clipped lines to `move_gone`).
  std::vector<int> move_gone;
  std::optional<Fitted> move_only;
  if (reference.relation.coef.size() >= 2) {
    move_only = moved_fit(s, reference.relation, ref_at, pairs, move_gone);
    if (!std::isfinite(move_only->rms_px)) move_only.reset();
  }
  const auto judged = [&](bool moved) {
    std::vector<int> gone = moved ? move_gone : std::vector<int>{};
    const Fitted f = moved ? *move_only : drop_lone_ends(s, ordered_fit(s, pairs, n_order, gone), gone);
    std::vector<char> rejected(waves.size(), 0);
    for (int line : gone) rejected[static_cast<size_t>(line)] = 1;
    Identification id = judge(s, f, rejected, {4 * s.fwhm, 0.01}, "reference");
    if (moved) {
      // Promised no further than the reference was, moved.
      const auto [ref_lo, ref_hi] =
          reference.valid ? *reference.valid
                          : std::make_pair(*std::min_element(ref_at.begin(), ref_at.end()),
                                           *std::max_element(ref_at.begin(), ref_at.end()));
      const Relation& r = reference.relation;
      const auto now_at = [&](double u) { return f.p.shift + f.p.scale * (u - r.shift - r.x0) / r.scale; };
      id.valid_min = std::max(id.valid_min, std::min(now_at(ref_lo), now_at(ref_hi)));
      id.valid_max = std::min(id.valid_max, std::max(now_at(ref_lo), now_at(ref_hi)));
    }
    return id;
  };
  const bool choose = order <= 0 && move_only;
  const bool moved = choose && information(s, *move_only, 2) <=
                                   information(s, fit_pairs(s, pairs, n_order), n_order + 1);
  Identification id = judged(moved);
  if (!id.accepted && choose) {
    Identification other = judged(!moved);
    if (other.accepted) id = std::move(other);
  }
  // How the lines moved (x_new = c + (x - c)(1 + stretch) + shift): from
  // the straight line through them, else the search's step.
  id.moved_shift_px = m.shift_px, id.moved_stretch = m.stretch, id.moved_centre = m.centre;
  if (move_only) {
    const Relation& r = reference.relation;
    const double b = move_only->p.scale / r.scale, a = move_only->p.shift - b * (r.shift + r.x0);
    id.moved_stretch = b - 1;
    id.moved_shift_px = a + b * m.centre - m.centre;
  }
  return id;
}

}  // namespace prismalux
