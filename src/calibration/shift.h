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
  double fwhm = 0;      // px, the mean over those channels
};

// What a shift's line measurement looks for: a peak (an emission line, the
// zeroth order), a dip (an absorption line), or either, a dip preferred
// (a line the calibration does not hold: the spectrum decides).
enum class ShiftLook { Peak, Dip, Either };

// What a shift's line measurement found.
struct ShiftFit {
  enum class Problem {
    None,
    Outside,    // the line is predicted outside the data
    NotFound,   // no channel shows a line standing out (5 sigma) within the search
    Ambiguous,  // a stronger line of the same kind lies within two widths of it
    Edge,       // the line found lies at the edge of the data: its profile is cut
    Loose,      // its centre is fitted only to more than 0.25 px (loose_error)
    Disagree,   // the channels' positions differ beyond their errors
  } problem = Problem::None;
  std::optional<MeasuredLine> line;
  bool dip = false;  // what was measured
  double loose_error = NAN;  // px, Loose: the fit's error of the centre
};

// Lines are searched in the data within `search` px of the predicted
// position and SHIFT_FIT_MARGIN px beyond; the line taken is then measured
// in a window centred on it, SHIFT_FIT_MARGIN px or three of its widths on
// either side: whole, and the same whatever the search.
inline constexpr double SHIFT_FIT_MARGIN = 16;

// The line of the kind `look` nearest `predicted` (px), its centre within
// `search` px, in each of the first three channels of `raw` where it
// stands out of the noise by 5 sigma and no stronger line of its kind lies
// within two of its widths; the channels' positions weighted by their errors,
// which must agree within 3 times their combined errors.
ShiftFit fit_line_near(const SpectrumTable& raw, double predicted, double search, ShiftLook look);

// Each used line of `c` measured once more by fit_line_near (within
// `search` px of its position) on `raw`, the spectrum `c` was made on, as
// the kind (peak or dip) found nearer its position, or the kind `look`
// names (a lamp's lines are peaks): its shift_position and shift_dip. A line
// found as neither keeps no shift position.
// The positions of the lines of a kind (dip or peak) found in any channel
// within the distance that add_shift_positions looks for a line's
// neighbour (shift_neighbour) of `centre`, in the same way.
std::vector<double> lines_around(const SpectrumTable& raw, double centre, bool dip);

void add_shift_positions(Calibration& c, const SpectrumTable& raw, double search = 2,
                         ShiftLook look = ShiftLook::Either);

// Where a shift on the line at `wavelength` (Å) is measured from: the
// shift_position of the calibration's line there, when it has one.
std::optional<double> stored_shift_position(const Calibration& c, double wavelength);
// That line itself (its shift_position and its kind); nullptr when none.
const CalibrationLine* stored_shift_line(const Calibration& c, double wavelength);

// The raw positions within [xmin - margin, xmax + margin] where `relation`
// gives `wavelength` (Å); used to find where a calibration puts 0 Å (the
// zeroth order), which must be a single position.
std::vector<double> positions_of(const Calibration& c, double wavelength, double margin);

}  // namespace prismalux
