// FITS spectra: one channel per 1-D image of at least 100 samples, with an
// optional linear wavelength scale (CDELT1, CRVAL1, CRPIX1).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/session.h"

namespace prismalux {

// A wavelength scale from the standard keywords of an HDU. Pixel p counts
// from 1 as in FITS; x = CDELT1 * (p - CRPIX1).
struct WavelengthScale {
  enum class Kind {
    Linear,  // CRVAL1 + x
    Log,     // CTYPE1 "...-LOG": CRVAL1 * exp(x / CRVAL1)
    Log10,   // IRAF DC-FLAG = 1: 10^(CRVAL1 + x)
  };
  Kind kind = Kind::Linear;
  double cdelt = 1;       // step per pixel (CDELT1, or CD1_1), > 0
  double crval = 0;       // value at the reference pixel
  double crpix = 0;       // reference pixel, 1-based
  double to_angstrom = 1;  // CUNIT1: nm 10, um 1e4, m 1e10; none: Å

  // Wavelength in Å of row i (pixel i + 1).
  double at(Eigen::Index i) const;
  // Mean step in Å per pixel over n rows (the step itself when linear).
  double mean_step(Eigen::Index n) const;
  // How the scale is written in the file, for the FITS export's HISTORY.
  std::string describe() const;
};

struct FitsSpectrum {
  SpectrumTable table;                   // pixel numbers + one column per accepted HDU
  std::optional<WavelengthScale> scale;  // from the first accepted HDU with a step > 0
  std::vector<std::string> notes;        // HDUs passed over for another length
  std::vector<std::string> cards;        // header cards that describe the observation
  std::string contents;                  // with no accepted HDU, when it helps: what the file holds
  bool has_tables = false;               // contents names tables (else only images too short)
  std::string scale_note;                // why a scale in the file is not offered, or how it is read
  std::string error;                     // empty on success
};

// Reads every accepted HDU of the file at `path`. No accepted HDU gives an
// empty table and no error.
FitsSpectrum read_fits_spectrum(const std::string& path);

// read_fits_spectrum into the workspace, with the calibration question.
// False, after telling the user and waiting for Enter, when nothing was usable.
bool load_fits(Session& s, const std::string& name);

}  // namespace prismalux
