/*
 * Loads the FITS shared library once and hands out its table of entry points; when loading fails,
 * each call gets the same empty table and the stored reason.
 */
#include "input/fits_library.h"

#include "console/library.h"

namespace prismalux {

const FitsLibrary& fits_library(std::string& error) {
  static std::string failure;
  static const FitsLibrary* lib = [] {
    using Entry = const FitsLibrary* (*)();
    auto entry = reinterpret_cast<Entry>(load_library_symbol("libprismalux_fits.so", "prismalux_fits_library", failure));
    static const FitsLibrary none;
    return entry ? entry() : &none;
  }();
  if (!lib->read) error = "FITS support is not available (" + failure + ")";
  return *lib;
}

}  // namespace prismalux
