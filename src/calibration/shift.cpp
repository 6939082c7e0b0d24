#include "calibration/shift.h"

#include <cmath>

#include "calibration/gauss_fit.h"

namespace prismalux {

std::optional<MeasuredLine> fit_line_near(const SpectrumTable& raw, double predicted, double search, int sgn) {
  std::vector<double> x;
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < raw.rows(); ++i)
    if (std::fabs(raw(i, 0) - predicted) <= search) rows.push_back(i), x.push_back(raw(i, 0));
  if (x.size() < 10) return std::nullopt;
  double sum = 0, sum_var = 0;
  MeasuredLine m;
  for (int c = 1; c <= channel_count_capped(raw); ++c) {
    std::vector<double> y;
    y.reserve(rows.size());
    for (Eigen::Index i : rows) y.push_back(raw(i, c));
    const GaussFit f = fit_line(x, y, sgn);
    const double centre = f.params[1];
    if (!f.converged || !(std::fabs(centre - predicted) <= search)) continue;
    sum += centre;
    sum_var += std::isfinite(f.error[1]) ? f.error[1] * f.error[1] : NAN;
    ++m.channels;
  }
  if (m.channels == 0) return std::nullopt;
  m.position = sum / m.channels;
  m.error = std::sqrt(sum_var) / m.channels;
  return m;
}

std::vector<double> positions_of(const Calibration& c, double wavelength, double margin) {
  // Sign changes of relation - wavelength on a fine grid, each refined by
  // bisection.
  constexpr int kSteps = 8192;
  const double lo = c.xmin - margin, hi = c.xmax + margin;
  std::vector<double> found;
  const auto f = [&](double x) { return c.relation(x) - wavelength; };
  double xa = lo, fa = f(lo);
  for (int k = 1; k <= kSteps; ++k) {
    const double xb = lo + (hi - lo) * k / kSteps, fb = f(xb);
    if (fa == 0) found.push_back(xa);
    else if ((fa < 0) != (fb < 0) && fb != 0) {
      double a = xa, b = xb, va = fa;
      for (int i = 0; i < 200 && b - a > 1e-12 * std::max(1.0, std::fabs(a)); ++i) {
        const double mid = (a + b) / 2, vm = f(mid);
        if ((vm < 0) == (va < 0)) a = mid, va = vm;
        else b = mid;
      }
      found.push_back((a + b) / 2);
    }
    xa = xb, fa = fb;
  }
  if (fa == 0) found.push_back(xa);
  return found;
}

}  // namespace prismalux
