// FITS spectra: one channel per 1-D image of at least 100 samples, with an
// optional linear wavelength scale (CDELT1, CRVAL1, CRPIX1).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/workspace.h"
#include "calibration/calibration.h"

namespace prismalux {

struct FitsSpectrum {
  SpectrumTable table;                   // pixel numbers + one column per accepted HDU
  std::optional<WavelengthScale> scale;  // from the first accepted HDU with a step > 0
  std::vector<std::string> notes;        // HDUs passed over for another length
  std::vector<std::string> cards;        // header cards that describe the observation
  std::string contents;                  // with no accepted HDU, when it helps: what the file holds
  bool has_tables = false;               // contents names tables (else only images too short)
  std::string scale_note;                // why a scale in the file is not offered, or how it is read
  bool falling_scale = false;            // a wavelength step < 0: a scale, though none is offered
  std::string checksum_note;             // a header checksum that does not match (cards edited)
  bool damaged = false;                  // `error` is a data checksum that does not match
  std::string error;                     // empty on success
};

// Reads every accepted HDU of the file at `path`. No accepted HDU gives an
// empty table and no error.
FitsSpectrum read_fits_spectrum(const std::string& path);

}  // namespace prismalux
