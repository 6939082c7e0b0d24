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
void write_delimited(const SpectrumTable& t, TextFormat format, const std::function<bool(std::string_view)>& write);

}  // namespace prismalux
