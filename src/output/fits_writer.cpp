/*
 * Turns a calibrated table into a FITS file with a linear wavelength scale. export_fits checks the
 * wavelengths, settles the step, and only then asks needs_resampling, since the answer depends on
 * that step. The table or its resampled copy then goes to the writer obtained from fits_library,
 * inside the callback that fills the new file.
 */
#include "output/fits_writer.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "fits/fits_library.h"
#include "output/file_writer.h"

namespace prismalux {

SpectrumTable resample(const SpectrumTable& t, double res) {
  SpectrumTable out(t.rows(), t.cols());
  out.col(0) = t.col(0);
  const Eigen::Index n = t.rows();
  if (n == 0) return out;
  const double w0 = t(0, 0);
  // j only moves forward, as the grid rises with k, so one pass serves all rows. With wavelengths
  // 10, 11, 13 and res 1.5, k = 1 gives g = 11.5, j = 1 and w = 0.25.
  Eigen::Index j = 0;
  for (Eigen::Index k = 0; k < n; ++k) {
    const double g = w0 + static_cast<double>(k) * res;
    while (j + 1 < n && t(j + 1, 0) < g) ++j;  // now w_j < g <= w_(j+1), or j at an end
    for (Eigen::Index c = 1; c < t.cols(); ++c) {
      double v;
      if (g <= t(0, 0)) {
        v = t(0, c);
      } else if (j + 1 >= n) {
        // Past the last wavelength the last sample is held, not extrapolated.
        v = t(n - 1, c);
      } else {
        const double w = (g - t(j, 0)) / (t(j + 1, 0) - t(j, 0));
        v = t(j, c) + w * (t(j + 1, c) - t(j, c));
      }
      out(k, c) = v;
    }
  }
  return out;
}

bool needs_resampling(const SpectrumTable& t, double res) {
  const Eigen::Index n = t.rows();
  if (n < 2) return false;
  double largest_step = -INFINITY, farthest = 0;
  const double w0 = t(0, 0);
  for (Eigen::Index j = 0; j < n; ++j) {
    if (j + 1 < n) largest_step = std::max(largest_step, t(j + 1, 0) - t(j, 0));
    farthest = std::max(farthest, std::fabs(t(j, 0) - (w0 + static_cast<double>(j) * res)));
  }
  // Small errors add up: steps of 1.01 with res 1 pass the first test, but the seventh sample is
  // 0.06 off.
  return largest_step >= 1.05 * res || farthest > 0.05 * res;
}

WriteStatus export_fits(const SpectrumTable& dat, double res, FitsHeader header, const std::string& path,
                        const std::function<void()>& announce) {
  const Eigen::Index n = dat.rows();
  bool increasing = true;
  for (Eigen::Index j = 0; j + 1 < n; ++j) increasing = increasing && dat(j + 1, 0) > dat(j, 0);
  // Written as !(res > 0) so that NaN is refused too; strictly increasing wavelengths keep
  // resample from dividing by zero.
  if (!increasing || !(res > 0) || !std::isfinite(res) || !dat.col(0).allFinite())
    return {WriteStatus::Failed, "the wavelengths do not increase evenly enough to be described by a wavelength step "
                                 "(resolution " + format_shortest(res) + " A/px)"};
  // The grid w0 + k step covers the table's wavelengths: `res` when it ends
  // within 0.05 px of the last wavelength (every uncropped spectrum); after
  // a crop of a non-linear calibration it would not, and the step is then
  // the table's own mean one.
  if (n >= 2) {
    const double w0 = dat(0, 0), last = dat(n - 1, 0);
    // Five samples from 100 to 104.4 with res 1 would end at 104, so the step becomes 1.1.
    if (std::fabs(w0 + static_cast<double>(n - 1) * res - last) > 0.05 * res) res = (last - w0) / static_cast<double>(n - 1);
  }
  // Declared out here because `out` may point to it until the write ends.
  SpectrumTable even;
  const SpectrumTable* out = &dat;
  if (needs_resampling(dat, res)) {
    if (announce) announce();
    even = resample(dat, res);
    out = &even;
    header.history += header.history.empty() ? "resampled to an even step" : "; resampled";
  }
  if (!header.history.empty()) header.history = "prismaLux: " + header.history;
  std::string unavailable;
  const FitsLibrary& fits = fits_library(unavailable);
  if (!fits.write) return {WriteStatus::Failed, unavailable};
  return write_new_file_atomically(path, [&](int fd) { return fits.write(*out, res, header, fd); });
}

}  // namespace prismalux
