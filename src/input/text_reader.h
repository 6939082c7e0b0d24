// Delimited-text spectra (CSV, DAT, TXT): header lines and the column
// separator are found from the file itself.
#pragma once

#include <string>
#include <string_view>

#include "base/workspace.h"

namespace prismalux {

struct TextReadResult {
  SpectrumTable table;  // raw table: positions (or pixel numbers) + channels
  std::string error;    // empty on success; else "line 7: ..." or a reason
  bool ok() const { return error.empty(); }
};

struct TextReadOptions {
  size_t parallel_from = size_t{4} << 20;  // bytes of data from which lines are read by
  int threads = 2;                         // this many threads side by side
};

// Reads the file at `path`.
TextReadResult read_text_spectrum(const std::string& path, const TextReadOptions& options = {});

// The same rules applied to text already in memory.
TextReadResult parse_text_spectrum(std::string_view text, const TextReadOptions& options = {});

// The separator found in one line: the characters between its first and its
// second number ("1.5,2.5" gives ","); a single blank when there are none.
std::string detect_separator(std::string_view line);

}  // namespace prismalux
