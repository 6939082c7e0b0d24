// What an identification found, as a table and as a calibration.
#pragma once

#include <string>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/identify.h"

namespace prismalux {

// Whether the valid range covers the whole spectrum.
bool valid_everywhere(const Identification& id);

// The valid range in wavelengths: "4012.10 - 7203.55 A".
std::string valid_range_text(const Relation& relation, double from, double to);
std::string valid_range_text(const Identification& id);

// How a re-identification's lines moved from the reference's, signed, with
// the reference's position the stretch is about: "shift +25.71 px at
// reference pixel 1050.5, stretch +0.799 %".
std::string move_text(const Identification& id);

// Why a line is not in the fit, in a few words ("" when it is).
const char* line_use_text(LineUse use);

// The identification as text: a heading, one row per line (number, position
// ± error, wavelength, name, residual in Å and px, why left out) and the RMS.
std::vector<std::string> identification_table(const Identification& id, const std::string& list_name);

// The lines a search found, as text: a heading (how many, the noise and
// the median FWHM), one row per line (number, position ± error, FWHM,
// height, S/N, "flat top" for a clipped or hollow one).
std::vector<std::string> found_lines_table(const LineSearch& found);

// The identification with `list` as a calibration of `raw` from the file
// `source`: its relation, lines and RMS, how it was made ("... (mode 6)" or
// as given), and where a shift measures each line (a lamp's lines as
// peaks, an absorption list's as dips).
Calibration identification_calibration(const Identification& id, const SpectrumTable& raw, const std::string& source,
                                       const LineList& list, const std::string& suffix);

}  // namespace prismalux
