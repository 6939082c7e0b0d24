// Any bytes as a text spectrum: a table or an error message, never a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input/text_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = prismalux::parse_text_spectrum(text);
  if (r.ok() == (r.table.rows() == 0)) std::abort();  // a table exactly when there is no error
  if (r.ok() && r.table.cols() < 2) std::abort();
  // Read in parts side by side: the same table, or the same fault.
  const auto parts = prismalux::parse_text_spectrum(text, {0, 3});
  if (parts.error != r.error || parts.table.rows() != r.table.rows() || parts.table.cols() != r.table.cols())
    std::abort();
  if (r.ok() && std::memcmp(parts.table.data(), r.table.data(), sizeof(double) * r.table.size()) != 0) std::abort();
  return 0;
}
