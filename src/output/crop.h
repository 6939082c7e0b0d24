// Cutting a calibrated spectrum to a wavelength range.
#pragma once

#include "base/workspace.h"

namespace prismalux {

// The rows of `t` whose column 0 lies strictly between left and right.
SpectrumTable rows_between(const SpectrumTable& t, double left, double right);

}  // namespace prismalux
