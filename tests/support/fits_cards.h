// What a FITS file holds, read with the FITS library itself.
#pragma once

#include <string>
#include <vector>

namespace prismalux::testing {

// The header cards of HDU `hdu` (1 the primary), 80 characters each.
std::vector<std::string> cards(const std::string& path, int hdu);

// The number of HDUs.
int hdu_count(const std::string& path);

}  // namespace prismalux::testing
