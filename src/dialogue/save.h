// Menu "save spectrum": the calibrated spectrum as CSV, text or FITS, or
// its calibration as a calibration file.
#pragma once

#include "dialogue/session.h"
#include "output/file_writer.h"

namespace prismalux {

void save(Session& s);

// The FITS export of s.ws.dat, with the resampling announced on the console.
WriteStatus save_fits(Session& s, const std::string& path);

}  // namespace prismalux
