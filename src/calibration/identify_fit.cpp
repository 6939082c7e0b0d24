#include "calibration/identify_steps.h"

#include <Eigen/LU>
#include <Eigen/QR>
#include <algorithm>

namespace prismalux::identify_steps {

// The polynomial of `order` through the pairs, each line weighted by its
// position's standard error (with a floor: no line is perfect),
// its residuals and the leave-one-out residuals r_i / (1 - h_ii) from the
// weighted hat matrix, in px.
Fitted fit_pairs(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, std::vector<Pair> pairs,
                 int order, double error_floor) {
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
    sw[r] = 1 / std::sqrt((std::isfinite(err) ? err * err : 1.0) + error_floor * error_floor);
    const double t = (x[i] - f.p.shift) / f.p.scale;
    double power = 1;
    for (Eigen::Index j = n - 1; j >= 0; --j) a(r, j) = power, power *= t;
    b[r] = y[i];
  }
  const Eigen::MatrixXd wa = sw.asDiagonal() * a;
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(wa);
  f.p.scaled_coef = qr.solve(Eigen::VectorXd(sw.cwiseProduct(b)));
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
    const double scale = MAD_TO_SIGMA * z[m / 2] * std::sqrt(static_cast<double>(rows) / static_cast<double>(rows - n));
    f.cov = Eigen::MatrixXd(wa.transpose() * wa).inverse() * (scale * scale);
  }
  if (rows > n) {
    double sq_loo = 0, sq_chi = 0;
    f.z.resize(m);
    for (size_t i = 0; i < m; ++i) {
      const double v = f.loo_px[i];
      sq_loo += v * v;
      const double c = v * sw[static_cast<Eigen::Index>(i)];
      sq_chi += c * c;
      const double lever = h[static_cast<Eigen::Index>(i)];
      f.z[i] = lever < 1 - 1e-9 ? c * std::sqrt(1 - lever) : INFINITY;
    }
    f.loo_chi = std::sqrt(sq_chi / static_cast<double>(m));
    // Their spread, robustly (a few outliers do not widen it), and never
    // below what the lines' errors alone give.
    std::vector<double> az(m);
    for (size_t i = 0; i < m; ++i) az[i] = std::fabs(f.z[i]);
    std::nth_element(az.begin(), az.begin() + static_cast<std::ptrdiff_t>(m / 2), az.end());
    f.z_rms = std::max(MAD_TO_SIGMA * az[m / 2], 1.0);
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

Fitted fit_pairs(const Search& s, std::vector<Pair> pairs, int order) {
  return fit_pairs(s.peaks, s.waves, std::move(pairs), order, POSITION_ERROR_FLOOR * s.pixel);
}

// The RMS (px) the lines of a valid range may leave: MAX_PROMISED_RMS_PX,
// or more when the lines are measured less precisely (1.5 times their
// median error); from SCATTERED_LINES lines on, as much as leaves the
// relation itself known to MAX_UNCERTAINTY_PX (twice the RMS over the
// square root of the lines per term: many lines average the scatter of
// real centres, 0.1 to 0.25 px from blends and unlisted lines); never
// more than the gate allows (MAX_RMS_FWHM of the width).
double promised_rms(const Search& s, const Fitted& f) {
  std::vector<double> errors;
  for (const auto& p : f.pairs) errors.push_back(s.peaks[static_cast<size_t>(p.peak)].error);
  if (errors.empty()) return MAX_PROMISED_RMS_PX * s.pixel;
  std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2), errors.end());
  double promised = std::max(MAX_PROMISED_RMS_PX * s.pixel, 1.5 * errors[errors.size() / 2]);
  const double n = static_cast<double>(f.pairs.size());
  if (f.pairs.size() >= SCATTERED_LINES)
    promised = std::max(promised, std::min(MAX_UNCERTAINTY_PX * s.pixel / (2 * std::sqrt((f.order + 1) / n)), MAX_RMS_FWHM * s.fwhm));
  return promised;
}

}  // namespace prismalux::identify_steps
