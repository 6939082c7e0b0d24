#include "calibration/gauss_fit.h"

#include <cminpack.h>

#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "calibration/polynomial_fit.h"

namespace prismalux {

double gauss(double x, const std::array<double, 5>& p) {
  const double d = x - p[1];
  return p[0] * std::exp(-d * d / (2 * p[2] * p[2])) + p[3] * x + p[4];
}

namespace {

struct Samples {
  std::span<const double> x, y;
  std::span<const double> w;  // each sample's weight (1 / its noise); empty: all 1
};

// gauss - y at every sample (iflag 1) or its Jacobian (iflag 2), evaluated
// a few samples at a time (SIMD).
int model(void* data, int m, int, const double* p, double* fvec, double* fjac, int ldfjac, int iflag) {
  const auto* s = static_cast<const Samples*>(data);
  const Eigen::Map<const Eigen::ArrayXd> x(s->x.data(), m), y(s->y.data(), m);
  const double inv_var = 1 / (p[2] * p[2]);
  if (iflag == 1) {
    Eigen::Map<Eigen::ArrayXd>(fvec, m) = p[0] * ((x - p[1]).square() * (-0.5 * inv_var)).exp() + p[3] * x + p[4] - y;
    if (!s->w.empty()) Eigen::Map<Eigen::ArrayXd>(fvec, m) *= Eigen::Map<const Eigen::ArrayXd>(s->w.data(), m);
    return 0;
  }
  const Eigen::ArrayXd d = x - p[1];
  const Eigen::ArrayXd e = (d.square() * (-0.5 * inv_var)).exp();
  Eigen::Map<Eigen::ArrayXd> j0(fjac, m), j1(fjac + ldfjac, m), j2(fjac + 2 * ldfjac, m), j3(fjac + 3 * ldfjac, m),
      j4(fjac + 4 * ldfjac, m);
  j0 = e;
  j1 = (p[0] * inv_var) * e * d;
  j2 = (p[0] * inv_var / p[2]) * e * d.square();
  j3 = x;
  j4.setOnes();
  if (!s->w.empty()) {
    const Eigen::Map<const Eigen::ArrayXd> w(s->w.data(), m);
    j0 *= w, j1 *= w, j2 *= w, j3 *= w, j4 *= w;
  }
  return 0;
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Slope and intercept of the continuum from the first ten and the last ten
// samples; in a region of fewer than 20 a sample may be in both sets and
// then counts twice.
std::array<double, 2> continuum(std::span<const double> x, std::span<const double> y) {
  const size_t n = x.size();
  std::vector<double> cx, cy;
  for (size_t i = 0; i < 10; ++i) {
    cx.push_back(x[i]);
    cy.push_back(y[i]);
  }
  for (size_t i = n - 10; i < n; ++i) {
    cx.push_back(x[i]);
    cy.push_back(y[i]);
  }
  const PolynomialFit line = fit_polynomial(cx, cy, 1);
  return {line.p.coef[0], line.p.coef[1]};
}

// Levenberg-Marquardt from `start`, with the settings of
// scipy.optimize.leastsq and the model's own derivatives.
GaussFit fit_from(std::span<const double> x, std::span<const double> y, const std::array<double, 5>& start,
                  int max_rounds = 100, std::span<const double> w = {}) {
  GaussFit fit;
  fit.start = start;
  fit.params = start;
  if (!all_finite(start)) return fit;
  constexpr int kParams = 5;
  const int m = static_cast<int>(x.size());
  Samples samples{x, y, w.size() == x.size() ? w : std::span<const double>()};
  std::vector<double> fvec(x.size()), fjac(x.size() * kParams), wa4(x.size());
  std::array<double, kParams> diag{}, qtf{}, wa1{}, wa2{}, wa3{};
  std::array<int, kParams> ipvt{};
  int nfev = 0, njev = 0;
  fit.info = lmder(model, &samples, m, kParams, fit.params.data(), fvec.data(), fjac.data(), m, 1.49012e-8,
                   1.49012e-8, 0.0, max_rounds * (kParams + 1), diag.data(), 1, 100.0, 0, &nfev, &njev, ipvt.data(),
                   qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  fit.converged = fit.info >= 1 && fit.info <= 4 && all_finite(fit.params);
  if (!fit.converged) return fit;

  // Residual sum of squares, and the standard errors from the Jacobian at
  // the solution: covariance = (J^T J)^-1 * rss / (m - 5).
  model(&samples, m, kParams, fit.params.data(), fvec.data(), nullptr, 0, 1);
  fit.rss = Eigen::Map<const Eigen::VectorXd>(fvec.data(), m).squaredNorm();
  model(&samples, m, kParams, fit.params.data(), nullptr, fjac.data(), m, 2);
  const Eigen::Map<const Eigen::MatrixXd> j(fjac.data(), m, kParams);
  // Columns scaled to unit length first: slope and intercept differ in
  // scale by the square of the positions.
  const Eigen::Matrix<double, 5, 1> norms = j.colwise().norm().transpose();
  if (m > kParams && (norms.array() > 0).all()) {
    const Eigen::Matrix<double, 5, 5> d = norms.cwiseInverse().asDiagonal();
    const Eigen::Matrix<double, 5, 5> jtj = d * (j.transpose() * j) * d;
    const Eigen::FullPivLU<Eigen::Matrix<double, 5, 5>> lu(jtj);
    if (lu.isInvertible()) {
      const Eigen::Matrix<double, 5, 5> cov = d * lu.inverse() * d * (fit.rss / (m - kParams));
      for (int i = 0; i < kParams; ++i) fit.error[static_cast<size_t>(i)] = std::sqrt(std::max(cov(i, i), 0.0));
    }
  }
  return fit;
}

// A start from the moments of the continuum-subtracted data above half of
// its extreme, for a peak (sgn > 0) or a dip. For a Gaussian the second
// moment of what lies above half maximum is 0.2547 sigma^2.
std::optional<std::array<double, 5>> moment_start(std::span<const double> x, std::span<const double> y,
                                                   const std::array<double, 2>& cont, int sgn) {
  const size_t n = x.size();
  std::vector<double> yy(n);
  double peak = 0;
  for (size_t j = 0; j < n; ++j) {
    yy[j] = sgn * (y[j] - (cont[0] * x[j] + cont[1]));
    peak = std::max(peak, yy[j]);
  }
  if (!(peak > 0)) return std::nullopt;
  double w_sum = 0, wx = 0;
  for (size_t j = 0; j < n; ++j) {
    const double w = std::max(yy[j] - peak / 2, 0.0);
    w_sum += w;
    wx += w * x[j];
  }
  const double mean = wx / w_sum;
  double wvar = 0;
  for (size_t j = 0; j < n; ++j) wvar += std::max(yy[j] - peak / 2, 0.0) * (x[j] - mean) * (x[j] - mean);
  const double spacing = std::fabs(x.back() - x.front()) / static_cast<double>(n - 1);
  const double sigma = std::max(std::sqrt(wvar / w_sum / 0.2547), spacing / 2);
  return std::array<double, 5>{sgn * peak, mean, sigma, cont[0], cont[1]};
}

// A fit that describes a line in the region: centre inside it, width
// positive and the line narrower than the region.
bool fits_the_region(const GaussFit& f, std::span<const double> x) {
  if (!f.converged) return false;
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  const double width = std::fabs(f.params[2]);
  return f.params[1] >= *lo && f.params[1] <= *hi && width > 0 && 2.3548 * width < *hi - *lo;
}

// The blend's model: sum of k Gaussians plus a * x + b, p = {amp, x0,
// sigma} * k, a, b.
struct BlendSamples {
  std::span<const double> x, y;
  int k = 0;
};

int blend_model(void* data, int m, int n, const double* p, double* fvec, double* fjac, int ldfjac, int iflag) {
  const auto* s = static_cast<const BlendSamples*>(data);
  const Eigen::Map<const Eigen::ArrayXd> x(s->x.data(), m), y(s->y.data(), m);
  if (iflag == 1) {
    Eigen::ArrayXd f = p[n - 2] * x + p[n - 1] - y;
    for (int j = 0; j < s->k; ++j) {
      const double amp = p[3 * j], c = p[3 * j + 1], inv_var = 1 / (p[3 * j + 2] * p[3 * j + 2]);
      f += amp * ((x - c).square() * (-0.5 * inv_var)).exp();
    }
    Eigen::Map<Eigen::ArrayXd>(fvec, m) = f;
    return 0;
  }
  for (int j = 0; j < s->k; ++j) {
    const double amp = p[3 * j], c = p[3 * j + 1], sigma = p[3 * j + 2], inv_var = 1 / (sigma * sigma);
    const Eigen::ArrayXd d = x - c;
    const Eigen::ArrayXd e = (d.square() * (-0.5 * inv_var)).exp();
    Eigen::Map<Eigen::ArrayXd>(fjac + (3 * j) * ldfjac, m) = e;
    Eigen::Map<Eigen::ArrayXd>(fjac + (3 * j + 1) * ldfjac, m) = (amp * inv_var) * e * d;
    Eigen::Map<Eigen::ArrayXd>(fjac + (3 * j + 2) * ldfjac, m) = (amp * inv_var / sigma) * e * d.square();
  }
  Eigen::Map<Eigen::ArrayXd>(fjac + (n - 2) * ldfjac, m) = x;
  Eigen::Map<Eigen::ArrayXd>(fjac + (n - 1) * ldfjac, m).setOnes();
  return 0;
}

}  // namespace

BlendFit fit_blend(std::span<const double> x, std::span<const double> y, const std::vector<std::array<double, 3>>& starts,
                   double a, double b) {
  BlendFit fit;
  const int k = static_cast<int>(starts.size());
  const int n = 3 * k + 2, m = static_cast<int>(x.size());
  if (k == 0 || m <= n || y.size() != x.size() || !all_finite(x) || !all_finite(y)) return fit;
  std::vector<double> p;
  for (const auto& s : starts) p.insert(p.end(), s.begin(), s.end());
  p.push_back(a);
  p.push_back(b);
  BlendSamples samples{x, y, k};
  std::vector<double> fvec(static_cast<size_t>(m)), fjac(static_cast<size_t>(m) * static_cast<size_t>(n)),
      wa4(static_cast<size_t>(m)), diag(static_cast<size_t>(n)), qtf(static_cast<size_t>(n)), wa1(static_cast<size_t>(n)),
      wa2(static_cast<size_t>(n)), wa3(static_cast<size_t>(n));
  std::vector<int> ipvt(static_cast<size_t>(n));
  int nfev = 0, njev = 0;
  // Centres to a millionth of a pixel are plenty; a blend that has not
  // settled after 15 rounds per parameter is no measurement.
  const int info = lmder(blend_model, &samples, m, n, p.data(), fvec.data(), fjac.data(), m, 1e-10, 1e-6, 0.0,
                         15 * (n + 1), diag.data(), 1, 100.0, 0, &nfev, &njev, ipvt.data(), qtf.data(), wa1.data(),
                         wa2.data(), wa3.data(), wa4.data());
  if (!(info >= 1 && info <= 4) || !all_finite(p)) return fit;
  blend_model(&samples, m, n, p.data(), fvec.data(), nullptr, 0, 1);
  const double rss = Eigen::Map<const Eigen::VectorXd>(fvec.data(), m).squaredNorm();
  blend_model(&samples, m, n, p.data(), nullptr, fjac.data(), m, 2);
  const Eigen::Map<const Eigen::MatrixXd> j(fjac.data(), m, n);
  const Eigen::VectorXd norms = j.colwise().norm().transpose();
  if (!(norms.array() > 0).all()) return fit;
  const Eigen::MatrixXd d = norms.cwiseInverse().asDiagonal();
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(d * (j.transpose() * j) * d);
  if (!lu.isInvertible()) return fit;
  const Eigen::MatrixXd cov = d * lu.inverse() * d * (rss / (m - n));
  fit.converged = true;
  for (int q = 0; q < k; ++q) {
    fit.lines.push_back({p[3 * q], p[3 * q + 1], std::fabs(p[3 * q + 2])});
    fit.centre_error.push_back(std::sqrt(std::max(cov(3 * q + 1, 3 * q + 1), 0.0)));
  }
  return fit;
}

GaussFit fit_gauss_from(std::span<const double> x, std::span<const double> y, const std::array<double, 5>& start) {
  if (x.size() < 6 || y.size() != x.size() || !all_finite(x) || !all_finite(y)) {
    GaussFit fit;
    fit.start = fit.params = start;
    return fit;
  }
  // A line found by the search converges in a few rounds from its start;
  // one that has not after 20 per parameter is no line to measure.
  return fit_from(x, y, start, 20);
}

GaussFit fit_gauss_once(std::span<const double> x, std::span<const double> y, int sgn, std::span<const double> w) {
  GaussFit fit;
  const size_t n = x.size();
  if (n < 10 || y.size() != n || !all_finite(x) || !all_finite(y)) return fit;

  const auto [p0, p1] = continuum(x, y);
  std::vector<double> yy(n);
  for (size_t j = 0; j < n; ++j) yy[j] = y[j] - (p0 * x[j] + p1);
  const auto [lo, hi] = std::minmax_element(yy.begin(), yy.end());
  double amp;
  size_t i;
  if (sgn > 0) {
    amp = *hi - *lo;
    i = static_cast<size_t>(std::max_element(yy.begin(), yy.end()) - yy.begin());
  } else {
    amp = *lo - *hi;
    i = static_cast<size_t>(std::min_element(yy.begin(), yy.end()) - yy.begin());
  }
  const double mean = x[i];
  double num = 0, den = 0;
  for (size_t j = 0; j < n; ++j) {
    num += y[j] * (x[j] - mean) * (x[j] - mean);
    den += y[j];
  }
  const double sigma = std::sqrt(num / den);
  return fit_from(x, y, {amp, mean, sigma, p0, p1}, 100, w);
}

GaussFit fit_line(std::span<const double> x, std::span<const double> y, int sgn, bool first,
                  std::span<const double> noise) {
  // Weights from the noise: 1 / noise; a sample whose noise is not known
  // (not finite, not above 0) takes the median weight of the others.
  std::vector<double> w;
  if (noise.size() == x.size() && !x.empty()) {
    std::vector<double> known;
    for (double n : noise)
      if (std::isfinite(n) && n > 0) known.push_back(1 / n);
    if (!known.empty()) {
      std::nth_element(known.begin(), known.begin() + static_cast<long>(known.size() / 2), known.end());
      const double typical = known[known.size() / 2];
      for (double n : noise) w.push_back(std::isfinite(n) && n > 0 ? 1 / n : typical);
    }
  }
  // The attempt as specified, with its retry of the other sign.
  GaussFit chosen = fit_gauss_once(x, y, sgn, w);
  if (!chosen.converged && first) chosen = fit_gauss_once(x, y, -sgn, w);
  if (x.size() < 10 || y.size() != x.size() || !all_finite(x) || !all_finite(y)) return chosen;

  // Robust starts of both signs. The specified fit stays unless another
  // describes the region and leaves clearly less of the data unexplained.
  const GaussFit specified = chosen;
  bool chosen_fits = fits_the_region(chosen, x);
  const auto cont = continuum(x, y);
  const std::array<std::optional<std::array<double, 5>>, 2> starts = {moment_start(x, y, cont, sgn),
                                                                       moment_start(x, y, cont, -sgn)};
  const double larger = std::max(starts[0] ? std::fabs((*starts[0])[0]) : 0.0,
                                 starts[1] ? std::fabs((*starts[1])[0]) : 0.0);
  for (const auto& start : starts) {
    if (!start) continue;
    const auto& s = *start;
    // A sign whose largest departure from the continuum is small beside the
    // other's holds no line of its own (only noise) ...
    if (std::fabs(s[0]) < 0.25 * larger) continue;
    // ... and a start in the valley of a fit already found leads to it again.
    if (chosen_fits && (s[0] > 0) == (chosen.params[0] > 0) &&
        std::fabs(s[1] - chosen.params[1]) < 0.5 * std::fabs(chosen.params[2]) &&
        s[2] < 1.5 * std::fabs(chosen.params[2]) && s[2] > std::fabs(chosen.params[2]) / 1.5)
      continue;
    GaussFit f = fit_from(x, y, s, 100, w);
    if (!fits_the_region(f, x)) continue;
    if (!chosen_fits || f.rss < chosen.rss * (1 - 1e-9)) {
      chosen = f;
      chosen_fits = true;
    }
  }
  return chosen_fits ? chosen : specified;
}


}  // namespace prismalux
