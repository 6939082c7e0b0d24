// Least-squares polynomials. Coefficients are stored highest power first.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <span>

namespace prismalux {

struct Polynomial {
  Eigen::VectorXd coef;  // highest power first, in the caller's x
  // The fit is solved and evaluated in t = (x - shift) / scale, which keeps
  // high orders on positions in the thousands accurate.
  Eigen::VectorXd scaled_coef;  // highest power first, in t
  double shift = 0;
  double scale = 1;

  double operator()(double x) const;
};

struct PolynomialFit {
  Polynomial p;
  // Residual sum of squares; present only when there are more points than
  // coefficients and the design matrix has full rank.
  std::optional<double> rss;
};

// The polynomial of degree `order` (>= 0) that minimises the sum of squared
// differences to the points (x_i, y_i), every point weighted equally (a point
// listed twice counts twice). Rank-deficient problems get the minimum-norm
// solution, as numpy.polyfit gives.
PolynomialFit fit_polynomial(std::span<const double> x, std::span<const double> y, int order);

}  // namespace prismalux
