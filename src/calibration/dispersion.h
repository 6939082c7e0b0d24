// Whether a wavelength relation can serve as a calibration: it must give
// different wavelengths to different samples and never turn back.
#pragma once

#include <functional>
#include <string>

namespace prismalux {

struct DispersionCheck {
  enum Kind { Monotonic, Zero, FoldsBack, NotFinite } kind = Monotonic;
  double at = 0;          // FoldsBack: raw position (px) where the dispersion changes sign
  double wavelength = 0;  // Zero: the one wavelength (Å) of every sample
  bool ok() const { return kind == Monotonic; }
  // One sentence for the user; empty when ok().
  std::string why() const;
};

// Looks at `wavelength` (Å at a raw position) over the raw positions
// [xlo, xhi] on a fine grid.
DispersionCheck check_dispersion(const std::function<double(double)>& wavelength, double xlo, double xhi);

}  // namespace prismalux
