// The observation's cards of a FITS file open in the FITS library, shared by
// the readers of spectra and of frames.
#pragma once

#include <fitsio.h>

#include <string>
#include <vector>

namespace prismalux {

// The cards that describe the observation in HDUs `hdus` (numbered from 1,
// a later HDU's keyword replacing an earlier one's), as a new file carries
// them: no layout, axis or world-coordinate keywords. Leaves the file at the
// last of `hdus`.
std::vector<std::string> observation_cards_of(fitsfile* f, const std::vector<int>& hdus, int* status);

}  // namespace prismalux
