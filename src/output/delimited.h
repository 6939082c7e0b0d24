// A calibrated spectrum as CSV or text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/workspace.h"

namespace prismalux {

enum class TextFormat { Csv, Text };
// The whole CSV or text rendering of `t`, header line first, handed to
// `write` piece by piece; numbers in "%f" form.
// `positions`: column 0 holds positions on the detector ("Pixel"), not
// wavelengths.
void write_delimited(const SpectrumTable& t, TextFormat format, const std::function<bool(std::string_view)>& write,
                     bool positions = false);

}  // namespace prismalux
