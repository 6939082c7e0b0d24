// The shift of a spectrum on the detector against a calibration, measured
// without a dialogue: a line (or the zeroth-order image) is fitted near the
// position the calibration predicts for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration.h"

namespace prismalux {

struct MeasuredLine {
  double position = 0;  // px, the mean over the channels whose fit succeeded
  double error = NAN;   // px, standard error of that mean position
  int channels = 0;     // channels that gave a position
};

// What a shift's line measurement found.
struct ShiftFit {
  enum class Problem {
    None,
    Outside,    // the line is predicted outside the data
    NotFound,   // no channel shows a line standing out (5 sigma) within the window
    Ambiguous,  // the window holds a brighter line than the nearest
    Disagree,   // the channels' positions differ beyond their errors
  } problem = Problem::None;
  std::optional<MeasuredLine> line;
};

// The line nearest `predicted` (px) within `search` px, in each of the
// first three channels of `raw` where it stands out of the noise by 5
// sigma (sgn > 0: a peak is preferred, else a dip; the other kind is taken
// when the window shows none), and no brighter line of its kind lies in the
// window; the channels' positions weighted by their errors, which must
// agree within 3 times their combined errors.
ShiftFit fit_line_near(const SpectrumTable& raw, double predicted, double search, int sgn);

// Each used line of `c` measured once more by fit_line_near (within
// `search` px of its position) on `raw`, the spectrum `c` was made on:
// its shift_position.
void add_shift_positions(Calibration& c, const SpectrumTable& raw, double search = 25);

// Where a shift on the line at `wavelength` (Å) is measured from: the
// shift_position of the calibration's line there, when it has one.
std::optional<double> stored_shift_position(const Calibration& c, double wavelength);

// The raw positions within [xmin - margin, xmax + margin] where `relation`
// gives `wavelength` (Å); used to find where a calibration puts 0 Å (the
// zeroth order), which must be a single position.
std::vector<double> positions_of(const Calibration& c, double wavelength, double margin);

}  // namespace prismalux
