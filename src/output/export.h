// Writing what a calibration gives: a calibrated spectrum as CSV, text or
// FITS, and a calibration file. The save dialogue, `prismalux apply` and
// `prismalux identify` all write through here.
#pragma once

#include <functional>
#include <string>

#include "base/workspace.h"
#include "calibration/calibration.h"
#include "output/file_writer.h"
#include "output/fits_writer.h"

namespace prismalux {

enum class SpectrumFormat { Csv, Text, Fits };

// ".csv", ".dat" or ".fits".
const char* extension_of(SpectrumFormat format);

// The name proposed for saving: `name` up to its last "." plus "-spectrum".
std::string default_base_name(const std::string& name);

// The name proposed for a calibration file: `name` without its extension,
// plus ".cal" (lamp.fits: lamp.cal).
std::string calibration_file_name(const std::string& name);

// Writes the calibrated spectrum `dat` (column 0 in Å, increasing; `res`
// Å per pixel) to `path`, replacing a file there only by a complete one.
// FITS: with `header`, resampled onto an even grid when the wavelengths
// are not (`announce`, when given, is called first).
WriteStatus write_spectrum_file(const SpectrumTable& dat, double res, SpectrumFormat format, FitsHeader header,
                                const std::string& path, const std::function<void()>& announce = {});

// Writes `raw` (column 0 positions on the detector, as extracted from a
// frame) to `path`: FITS without a wavelength axis, with `header` (its noise
// as the table NOISE), or CSV and text headed "Pixel".
WriteStatus write_positions_file(const SpectrumTable& raw, SpectrumFormat format, const FitsHeader& header,
                                 const std::string& path);

// `name` without its extension, plus `suffix`.
std::string renamed(const std::string& name, const std::string& suffix);

// Writes `c` as a calibration file (JSON) to `path`, replacing a file there
// only by a complete one.
WriteStatus write_calibration_file(const Calibration& c, const std::string& path);

}  // namespace prismalux
