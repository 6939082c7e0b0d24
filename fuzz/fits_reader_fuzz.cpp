// Any bytes as a FITS file: channels or an error message, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fits/fits_isolation.h"
#include "input/fits_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A decoder that runs away is stopped well within the fuzzer's -timeout.
  static const bool limited = (prismalux::set_decoding_limits(3, 6), true);
  (void)limited;
  static const std::string path = "/tmp/prismalux-fuzz-" + std::to_string(::getpid()) + ".fits";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const auto r = prismalux::read_fits_spectrum(path);
  if (!r.error.empty() && r.table.size() != 0) std::abort();
  if (r.table.size() != 0 && (r.table.rows() < 100 || r.table.cols() < 2)) std::abort();
  if (r.scale && !(r.scale->cdelt > 0)) std::abort();
  return 0;
}
