// Wavelength calibration of dat0 into dat.
#pragma once

#include <functional>
#include <string>

#include "app/session.h"

namespace prismalux {

// Linear: wavelength = (x - pos0) * res + lambda0. The reference is the
// zeroth-order image (lambda0 = 0) when `zeroth`, else a known line; with
// n = 1 the resolution is typed in, with n = 2 it comes from a second line.
void calibrate(Session& s, int n = 1, bool zeroth = true);

// Polynomial of a chosen order through any number of measured lines.
void calibrate_n(Session& s);

// Whether the calibration of an earlier spectrum can be offered for this one:
// one was accepted in this run on another loaded file, and this spectrum has
// as many rows as that one or fewer.
bool previous_calibration_applies(const Session& s);

// Mode 5: that calibration applied to dat0, after an optional measurement of
// one known line that corrects a shift.
void calibrate_previous(Session& s);

// dat from dat0 with column 0 replaced by `wavelength(x)`; reversed (and res
// made positive) when res < 0. `history` says how the relation was made.
void apply_calibration(Workspace& ws, double res, const std::function<double(double)>& wavelength,
                       std::string history);

}  // namespace prismalux
