/*
 * Fits one line profile to the marked samples and, if the fit converged, shows it until the user
 * closes the window. The upper panel holds samples, model and centre, the lower one the residuals.
 * Without convergence no window opens and `error` stays unwritten.
 */
#include "dialogue/fit_window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace prismalux {

std::optional<double> fit_gauss(PlotBackend& plots, std::span<const double> x, std::span<const double> y,
                                int sgn, bool first, const std::string& title, double* error,
                                std::span<const double> noise) {
  const GaussFit fit = fit_line(x, y, sgn, first, noise);
  if (!fit.converged) return std::nullopt;
  auto win = plots.open();
  win->draw(x, y, Style::BlueDots);
  // The model on a grid of 0.01 from the first sample, below the last; at
  // most kGrid points (a coarser grid for a wide region).
  constexpr double kGrid = 4000;
  std::vector<double> gx, gy;
  const double x_first = x.front(), x_last = x.back();
  // A 20 px region keeps the step of 0.01, about 2000 points; 400 px would need 40000, so the step
  // grows to 0.1. When the last sample is not beyond the first, the loop ends at once and the
  // curve is empty.
  const double step = x_last > x_first ? std::max(0.01, (x_last - x_first) / kGrid) : 0.01;
  for (long k = 0;; ++k) {
    const double g = x_first + static_cast<double>(k) * step;
    if (!(g < x_last)) break;
    gx.push_back(g);
    gy.push_back(gauss(g, fit.params));
  }
  win->draw(gx, gy, Style::Red);

  // The fitted centre, and how well the model follows the data.
  const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
  const std::array<double, 2> cx = {fit.params[1], fit.params[1]}, cy = {*lo, *hi};
  win->draw(cx, cy, Style::GreenDashed);
  std::vector<double> residual(x.size());
  for (size_t i = 0; i < x.size(); ++i) residual[i] = y[i] - gauss(x[i], fit.params);
  const auto [xlo, xhi] = std::minmax_element(x.begin(), x.end());
  const std::array<double, 2> zx = {*xlo, *xhi}, zy = {0, 0};
  win->draw_lower(zx, zy, Style::GreenDashed);
  win->draw_lower(x, residual, Style::BlueDots);
  win->lower_ylabel("Data - fit");
  if (!title.empty()) win->title(title);
  win->xlabel("Position (px)");
  win->ylabel("Intensity");
  // The width enters by its magnitude, so a negative params[2] still gives a positive FWHM. The
  // factor is about 2.355: a sigma of 2 px reads as 4.710 px.
  const double sigma = std::fabs(fit.params[2]);
  char text[256];
  std::snprintf(text, sizeof text, "centre %.3f \u00b1 %.3f px    FWHM %.3f px    amplitude %.4g%s",
                fit.params[1], fit.error[1], 2 * std::sqrt(2 * std::log(2.0)) * sigma, fit.params[0],
                fit.params[1] < *xlo || fit.params[1] > *xhi ? "    (centre outside the region)" : "");
  win->caption(text);
  win->hint("q: close, then answer on the console whether the fit is good");
  win->show();
  if (error) *error = fit.error[1];
  return fit.params[1];
}

}  // namespace prismalux
