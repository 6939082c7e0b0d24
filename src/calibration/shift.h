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

// Fits the line within `search` px of `predicted` (px) in the first three
// channels of `raw` (sgn > 0: a peak first, else a dip; both are tried).
// Nothing when no channel's fit converges with its centre in the region.
std::optional<MeasuredLine> fit_line_near(const SpectrumTable& raw, double predicted, double search, int sgn);

// The raw positions within [xmin - margin, xmax + margin] where `relation`
// gives `wavelength` (Å); used to find where a calibration puts 0 Å (the
// zeroth order), which must be a single position.
std::vector<double> positions_of(const Calibration& c, double wavelength, double margin);

}  // namespace prismalux
