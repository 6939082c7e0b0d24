// Synthetic arc lamps with a known truth, for the identification's tests and
// its benchmark: lines of a list on a non-linear dispersion, with noise,
// lines missing from the list given to the identification, spurious lines
// and intensities off by up to a factor of 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/workspace.h"
#include "calibration/calibration.h"
#include "calibration/line_list.h"

namespace prismalux {

struct LampCase {
  SpectrumTable raw;                      // column 0 px (0 .. pixels - 1), column 1 the lamp
  LineList given;                         // the list handed to the identification
  std::pair<double, double> range;        // Å at the two ends, each off by up to 10 % of the span
  std::vector<double> truth;              // λ = sum truth[k] t^k, t = (x - centre) / half, lowest power first
  double centre = 0, half = 1;
  double dispersion = 0;                  // Å/px at the centre (signed)
  double snr = 0, fwhm = 0, nonlinearity = 0;
  int lines_in_range = 0;                 // list lines inside the spectrum
  std::string lists;

  double wavelength(double x) const;      // the truth
  double slope(double x) const;           // its derivative, Å/px
};

struct LampRecipe {
  double min_dispersion = 0.2, max_dispersion = 10;  // Å/px
  double min_snr = 10, max_snr = 1000;               // median line height over the noise
  double min_fwhm = 1.5, max_fwhm = 8;               // px
  double max_nonlinearity = 0.05;                    // relative change of the dispersion across
  int pixels = 0;                                    // 0: 1024 to 4096
  int min_lines = 8;  // list lines in range that stand out of the noise
};

// One lamp of `list` (with intensities; its searched lines) made from `seed`.
LampCase make_lamp(std::uint64_t seed, const LineList& list, const std::string& lists, const LampRecipe& recipe = {});

// The largest error in px of `relation` against the truth, over every sample
// of the valid range `valid` (px), or of the whole spectrum.
double worst_error_px(const LampCase& lamp, const Relation& relation,
                      std::optional<std::pair<double, double>> valid = std::nullopt);

}  // namespace prismalux
