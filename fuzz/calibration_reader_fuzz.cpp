// Any bytes as a calibration file: a usable calibration or one line saying
// why not, never a crash; what is read writes back to the same calibration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calibration/calibration_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = prismalux::parse_calibration(text);
  if (r.calibration.has_value() == !r.error.empty()) std::abort();  // one or the other
  if (!r.calibration) return 0;
  if (!r.calibration->check().ok()) std::abort();  // only usable relations are read
  const auto again = prismalux::parse_calibration(prismalux::calibration_json(*r.calibration));
  if (!again.calibration) std::abort();
  for (double x : {r.calibration->xmin, r.calibration->xmax})
    if (!((*again.calibration)(x) == (*r.calibration)(x))) std::abort();
  return 0;
}
