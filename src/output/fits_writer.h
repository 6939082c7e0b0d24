// The calibrated spectrum as FITS: one 1-D image per channel (at most three)
// with a linear wavelength scale in the CTYPE1/CDELT1/CRVAL1 keywords.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/workspace.h"
#include "fits/fits_data.h"
#include "output/file_writer.h"

namespace prismalux {

// True when the linear scale w0 + k * res would misplace a sample: its
// largest wavelength step reaches 1.05 res, or a sample lies more than
// 0.05 res (0.05 px) from w0 + k * res.
bool needs_resampling(const SpectrumTable& t, double res);

// Writes `dat` (wavelengths increasing) with step `res` to `path` as the
// FITS export does: resampled onto an even grid when needs_resampling
// (`announce`, when given, is called first, and the HISTORY says so). The
// grid runs from the first to the last wavelength: with `res` when that
// ends within 0.05 px of the last one, else with the table's mean step
// (a cropped non-linear calibration), which CDELT1 then gives.
WriteStatus export_fits(const SpectrumTable& dat, double res, FitsHeader header, const std::string& path,
                        const std::function<void()>& announce = {});

// `t`'s intensities linearly interpolated at w0 + k * res, k = 0..N-1;
// column 0 unchanged. Column 0 must increase strictly.
SpectrumTable resample(const SpectrumTable& t, double res);

// Writes the FITS file for `t` with step `res`, without resampling, into
// the empty regular file open at `fd`. Empty on success, else the reason.
std::string write_fits(const SpectrumTable& t, double res, const FitsHeader& header, int fd);

}  // namespace prismalux
