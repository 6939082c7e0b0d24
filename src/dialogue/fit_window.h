// A line fitted where the user marked it, and the fit shown in a window.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "calibration/gauss_fit.h"
#include "plot/plot_window.h"

namespace prismalux {

// The line's fitted centre x0 (fit_line), or nothing when no fit converged.
// On success the samples, the fitted profile, its centre and the residuals
// are shown in a window (`plots`) titled `title`, and the call returns when
// the user has closed it. The centre's standard error goes to `error`
// when given.
// `noise` (one value per sample, when known) weighs the fit.
std::optional<double> fit_gauss(PlotBackend& plots, std::span<const double> x, std::span<const double> y,
                                int sgn, bool first = true, const std::string& title = {}, double* error = nullptr,
                                std::span<const double> noise = {});

}  // namespace prismalux
