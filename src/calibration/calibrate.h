// Wavelength calibration of dat0 into dat.
#pragma once

#include <functional>
#include <string>

#include "console/session.h"

namespace prismalux {

// Linear: wavelength = (x - pos0) * res + lambda0. The reference is the
// zeroth-order image (lambda0 = 0) when `zeroth`, else a known line; with
// n = 1 the resolution is typed in, with n = 2 it comes from a second line.
void calibrate(Session& s, int n = 1, bool zeroth = true);

// Polynomial of a chosen order through any number of measured lines.
void calibrate_n(Session& s);

// dat from dat0 with column 0 replaced by `wavelength(x)`; reversed (and res
// made positive) when res < 0. `history` says how the relation was made.
void apply_calibration(Workspace& ws, double res, const std::function<double(double)>& wavelength,
                       std::string history);

}  // namespace prismalux
