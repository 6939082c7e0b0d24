// Reading FITS spectra (fits/fits_data.h).
#pragma once

#include <string>

#include "fits/fits_data.h"

namespace prismalux {

// Reads every accepted HDU of the file at `path`. No accepted HDU gives an
// empty table and no error.
FitsSpectrum read_fits_spectrum(const std::string& path);

}  // namespace prismalux
