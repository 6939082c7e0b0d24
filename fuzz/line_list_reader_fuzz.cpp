// Any bytes as a line list: a list or one line saying why not, never a
// crash; a list read is then used to identify a small lamp, blind and with
// a range, which must end in an identification or a refusal that says why.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calibration/identify.h"
#include "calibration/line_list.h"

namespace {

// 600 px, eight lines of one wavelength scale (5000 + 2 A/px).
const prismalux::SpectrumTable& lamp() {
  static const prismalux::SpectrumTable t = [] {
    prismalux::SpectrumTable s(600, 2);
    const double lines[] = {40.5, 95.2, 170.8, 230.1, 301.4, 377.7, 450.3, 555.9};
    for (int i = 0; i < 600; ++i) {
      s(i, 0) = i;
      s(i, 1) = 10 + 3 * std::sin(i * 12.9898);
      for (double c : lines) s(i, 1) += 500 * std::exp(-0.5 * (i - c) * (i - c) / 2.0);
    }
    return s;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = prismalux::parse_line_list(text, "fuzz.txt");
  if (r.list.has_value() == !r.error.empty()) std::abort();  // one or the other
  if (!r.list) return 0;
  for (const auto& l : r.list->lines)
    if (!(l.wavelength > 0) || !std::isfinite(l.wavelength)) std::abort();
  prismalux::IdentifyHint range;
  range.range = std::make_pair(5000.0, 6200.0);
  for (const auto& hint : {prismalux::IdentifyHint{}, range}) {
    const auto id = prismalux::identify_lines(lamp(), 1, *r.list, hint);
    if (id.accepted == (id.refusal.code != prismalux::Refusal::None)) std::abort();
    if (id.accepted && !(id.rms_px >= 0)) std::abort();
  }
  return 0;
}
