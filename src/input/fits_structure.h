// A look at a FITS file's headers before the FITS library opens it: the
// library trusts the tile-compression keywords (a ZTILE1 of 0 divides by
// zero, a claimed size of 2e9 samples is allocated), so they are checked
// against the tile table first.
#pragma once

#include <string>

namespace prismalux {

// Empty when nothing is wrong, or when the file cannot be walked here (a
// gzip file, a damaged header: the FITS library then says what it finds);
// else why the file is refused, naming the HDU. `any_compressed`, when
// given, is set when a compressed image was seen.
std::string check_compressed_images(const std::string& path, bool* any_compressed = nullptr);

}  // namespace prismalux
