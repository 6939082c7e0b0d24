// The values that pass between the program and its FITS library: a spectrum
// read from a FITS file, and what goes into the header of one written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/workspace.h"
#include "calibration/calibration.h"

namespace prismalux {

// FITS spectra: one channel per 1-D image of at least 100 samples, with an
// optional linear wavelength scale (CDELT1, CRVAL1, CRPIX1).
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

// What goes into every HDU besides the wavelength scale.
struct FitsHeader {
  std::vector<std::string> cards;  // 80-character cards that describe the observation
  std::string history;             // how the wavelength scale was made; empty: none
  bool every_channel = false;      // an image for every channel, not only the first three
  bool positions = false;          // column 0 holds positions, not wavelengths: no wavelength axis
  // The noise of each sample, one column per channel, written as the binary
  // table NOISE after the images; empty: none.
  Eigen::MatrixXd noise;
};

}  // namespace prismalux
