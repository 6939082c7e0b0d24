// FITS spectra: one channel per 1-D image of at least 100 samples, with an
// optional linear wavelength scale (CDELT1, CRVAL1, CRPIX1).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console/session.h"

namespace prismalux {

struct LinearScale {
  double cdelt = 1;  // Å per pixel, > 0
  double crval = 0;  // Å at the reference pixel
  double crpix = 0;  // reference pixel, 1-based
};

struct FitsSpectrum {
  SpectrumTable table;               // pixel numbers + one column per accepted HDU
  std::optional<LinearScale> scale;  // from the first accepted HDU with CDELT1 > 0
  std::vector<std::string> notes;    // HDUs passed over for another length
  std::string error;                 // empty on success
};

// Reads every accepted HDU of the file at `path`. No accepted HDU gives an
// empty table and no error.
FitsSpectrum read_fits_spectrum(const std::string& path);

// read_fits_spectrum into the workspace, with the calibration question.
// False, after telling the user and waiting for Enter, when nothing was usable.
bool load_fits(Session& s, const std::string& name);

}  // namespace prismalux
