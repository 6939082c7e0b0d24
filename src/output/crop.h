// Cutting the calibrated spectrum to a marked wavelength range.
#pragma once

#include "app/session.h"

namespace prismalux {

// Menu "crop spectrum": keeps the rows of dat strictly between the borders
// the user marks, after the user confirms.
void crop(Session& s);

// The rows of `t` whose column 0 lies strictly between left and right.
SpectrumTable rows_between(const SpectrumTable& t, double left, double right);

}  // namespace prismalux
