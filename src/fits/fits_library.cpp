#include "fits/fits_library.h"

#include "base/library.h"

namespace prismalux {

const FitsLibrary& fits_library(std::string& error) {
  // Tried again at every use until it loads: a failure may pass (a memory
  // limit at that moment).
  static const FitsLibrary none;
  static const FitsLibrary* lib = nullptr;
  if (lib) return *lib;
  std::string failure;
  using Entry = const FitsLibrary* (*)();
  auto entry = reinterpret_cast<Entry>(load_library_symbol("libprismalux_fits.so", "prismalux_fits_library", failure));
  if (entry) lib = entry();
  if (lib && lib->adopt_stops) lib->adopt_stops(stop_flags());
  if (lib) return *lib;
  error = "FITS support is not available (" + failure + ")";
  return none;
}

}  // namespace prismalux
