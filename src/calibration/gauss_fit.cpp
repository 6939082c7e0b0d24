#include "calibration/gauss_fit.h"

#include <cminpack.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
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
};

// gauss - y at every sample, evaluated a few samples at a time (SIMD).
int residuals(void* data, int m, int, const double* p, double* fvec, int) {
  const auto* s = static_cast<const Samples*>(data);
  const Eigen::Map<const Eigen::ArrayXd> x(s->x.data(), m), y(s->y.data(), m);
  const double scale = -1 / (2 * p[2] * p[2]);
  Eigen::Map<Eigen::ArrayXd>(fvec, m) = p[0] * ((x - p[1]).square() * scale).exp() + p[3] * x + p[4] - y;
  return 0;
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

}  // namespace

GaussFit fit_gauss_once(std::span<const double> x, std::span<const double> y, int sgn) {
  GaussFit fit;
  const size_t n = x.size();
  if (n < 10 || y.size() != n || !all_finite(x) || !all_finite(y)) return fit;

  // Continuum from the first ten and the last ten samples; in a region of
  // fewer than 20 a sample may be in both sets and then counts twice.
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
  const double p0 = line.p.coef[0], p1 = line.p.coef[1];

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
  fit.start = {amp, mean, sigma, p0, p1};
  fit.params = fit.start;
  if (!all_finite(fit.start)) return fit;

  // The settings of scipy.optimize.leastsq, which curve_fit uses.
  constexpr int kParams = 5;
  const int m = static_cast<int>(n);
  Samples samples{x, y};
  std::vector<double> fvec(n), fjac(n * kParams), wa4(n);
  std::array<double, kParams> diag{}, qtf{}, wa1{}, wa2{}, wa3{};
  std::array<int, kParams> ipvt{};
  int nfev = 0;
  fit.info = lmdif(residuals, &samples, m, kParams, fit.params.data(), fvec.data(), 1.49012e-8, 1.49012e-8,
                   0.0, 200 * (kParams + 1), 0.0, diag.data(), 1, 100.0, 0, &nfev, fjac.data(), m,
                   ipvt.data(), qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  fit.converged = fit.info >= 1 && fit.info <= 4 && all_finite(fit.params);
  return fit;
}

std::optional<double> fit_gauss(PlotBackend& plots, std::span<const double> x, std::span<const double> y,
                                int sgn, bool first) {
  const GaussFit fit = fit_gauss_once(x, y, sgn);
  if (!fit.converged) {
    if (first) return fit_gauss(plots, x, y, -sgn, false);
    return std::nullopt;
  }
  auto win = plots.open();
  win->draw(x, y, Style::BlueDots);
  std::vector<double> gx, gy;
  const double x_first = x.front(), x_last = x.back();
  for (long k = 0;; ++k) {
    const double g = x_first + static_cast<double>(k) * 0.01;
    if (!(g < x_last)) break;
    gx.push_back(g);
    gy.push_back(gauss(g, fit.params));
  }
  win->draw(gx, gy, Style::Red);
  win->show();
  return fit.params[1];
}

}  // namespace prismalux
