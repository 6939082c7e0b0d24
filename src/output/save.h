// Menu "save spectrum": the calibrated spectrum as CSV, text or FITS.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/session.h"

namespace prismalux {

void save(Session& s);

// The name proposed for saving: `name` up to its last "." plus "-spectrum".
std::string default_base_name(const std::string& name);

// The name proposed for a calibration file: `name` without its extension,
// plus ".cal" (lamp.fits: lamp.cal).
std::string calibration_file_name(const std::string& name);

enum class TextFormat { Csv, Text };
// The whole CSV or text rendering of `t`, header line first, handed to
// `write` piece by piece; numbers in "%f" form.
void write_delimited(const SpectrumTable& t, TextFormat format, const std::function<bool(std::string_view)>& write);

}  // namespace prismalux
