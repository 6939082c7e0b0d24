#include "calibration/dispersion.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace prismalux {

std::string DispersionCheck::why() const {
  switch (kind) {
    case Monotonic: return {};
    case Zero:
      return "the relation gives one wavelength (" + format_shortest(wavelength) +
             " A) to every sample: its dispersion is zero.";
    case FoldsBack:
      return "the dispersion of the relation changes sign near pixel " + format_rounded(at, 1) +
             ": its wavelengths fold back within the spectrum.";
    case NotFinite: return "the relation gives wavelengths that are not finite numbers.";
  }
  return {};
}

DispersionCheck check_dispersion(const std::function<double(double)>& wavelength, double xlo, double xhi) {
  // 4096 steps find any turn wider than a 4096th of the range; a polynomial
  // of a calibration's order has none narrower.
  constexpr int kSteps = 4096;
  std::vector<double> w(kSteps + 1);
  double lo = INFINITY, hi = -INFINITY;
  for (int k = 0; k <= kSteps; ++k) {
    w[k] = wavelength(xhi > xlo ? xlo + (xhi - xlo) * k / kSteps : xlo);
    if (!std::isfinite(w[k])) return {DispersionCheck::NotFinite};
    lo = std::min(lo, w[k]), hi = std::max(hi, w[k]);
  }
  if (!(xhi > xlo)) return {};
  // Steps of rounding size (a relation of zero slope whose values wobble in
  // the last digits) are no dispersion.
  const double tiny = 1e-12 * std::max({1.0, std::fabs(lo), std::fabs(hi)});
  if (hi - lo <= tiny) return {DispersionCheck::Zero, 0, w[0]};
  int sign = 0;
  for (int k = 1; k <= kSteps; ++k) {
    const double d = w[k] - w[k - 1];
    if (std::fabs(d) <= tiny) continue;
    const int s = d > 0 ? 1 : -1;
    if (sign != 0 && s != sign) return {DispersionCheck::FoldsBack, xlo + (xhi - xlo) * (k - 1) / kSteps};
    sign = s;
  }
  return {};
}

}  // namespace prismalux
