// Calibration files: a calibration as JSON text (docs/calibration-file.md),
// written so that its numbers read back bit for bit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calibration/calibration.h"

namespace prismalux {

inline constexpr const char* kCalibrationFormat = "prismaLux calibration";
inline constexpr int kCalibrationVersion = 1;

// The file's whole text for `c`.
std::string calibration_json(const Calibration& c);

struct CalibrationRead {
  std::optional<Calibration> calibration;
  std::string error;  // why the text is no usable calibration; empty when read
};

// Reads the text of a calibration file. Refuses (with one line in `error`)
// what is not one, a newer format version, and values that make no usable
// relation; never throws.
CalibrationRead parse_calibration(std::string_view text);

// parse_calibration of the file at `path` (at most 64 MiB).
CalibrationRead read_calibration_file(const std::string& path);

}  // namespace prismalux
