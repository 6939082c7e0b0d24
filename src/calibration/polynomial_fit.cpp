#include "calibration/polynomial_fit.h"

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>

namespace prismalux {

double Polynomial::operator()(double x) const {
  const double t = (x - shift) / scale;
  double v = 0;
  for (Eigen::Index i = 0; i < scaled_coef.size(); ++i) v = v * t + scaled_coef[i];
  return v;
}

PolynomialFit fit_polynomial(std::span<const double> x, std::span<const double> y, int order) {
  const Eigen::Index m = static_cast<Eigen::Index>(x.size());
  const Eigen::Index n = order + 1;
  PolynomialFit fit;
  Polynomial& p = fit.p;
  if (m == 0 || order < 0) {
    p.coef = p.scaled_coef = Eigen::VectorXd::Zero(std::max<Eigen::Index>(n, 0));
    return fit;
  }
  {
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    p.shift = (*lo + *hi) / 2;
    p.scale = (*hi - *lo) / 2;
    if (!(p.scale > 0) || !std::isfinite(p.scale)) p.scale = 1;
  }

  // Vandermonde matrix in t, highest power first, columns scaled to unit norm.
  Eigen::MatrixXd a(m, n);
  Eigen::VectorXd b(m);
  for (Eigen::Index i = 0; i < m; ++i) {
    const double t = (x[static_cast<size_t>(i)] - p.shift) / p.scale;
    double power = 1;
    for (Eigen::Index j = n - 1; j >= 0; --j) {
      a(i, j) = power;
      power *= t;
    }
    b[i] = y[static_cast<size_t>(i)];
  }
  Eigen::VectorXd norms = a.colwise().norm().transpose();
  for (Eigen::Index j = 0; j < n; ++j)
    if (norms[j] == 0) norms[j] = 1;
  const Eigen::MatrixXd scaled = a * norms.cwiseInverse().asDiagonal();

  // Complete orthogonal decomposition: the least-squares solution, of
  // minimum norm when the columns are dependent.
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(scaled.rows(), scaled.cols());
  cod.setThreshold(static_cast<double>(std::max(m, n)) * std::numeric_limits<double>::epsilon());
  cod.compute(scaled);
  p.scaled_coef = cod.solve(b).cwiseQuotient(norms);
  if (m > n && cod.rank() == n) fit.rss = (a * p.scaled_coef - b).squaredNorm();

  // The same polynomial in x: substitute t = (x - shift) / scale by Horner's
  // scheme on coefficient vectors.
  p.coef = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);  // lowest power first while building
  for (Eigen::Index i = 0; i < n; ++i) {
    Eigen::VectorXd next = Eigen::VectorXd::Zero(n);
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
      next[k + 1] += acc[k] / p.scale;
      next[k] -= acc[k] * p.shift / p.scale;
    }
    next[0] += p.scaled_coef[i];
    acc = next;
  }
  p.coef = acc.reverse();
  return fit;
}

}  // namespace prismalux
