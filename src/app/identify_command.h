// `prismalux identify FILE --lines LIST ...`: the lines of a lamp identified
// without a question or a window, the calibration written to a file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace prismalux {

// Runs the command on its arguments (those after "identify"): the line
// table and the RMS on `out`, why it failed on `err`. Returns the exit
// status: 0 identified and written, 1 when the identification is refused,
// FILE cannot be loaded or the calibration file cannot be written, 2 for a
// usage error.
int run_identify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char* const kIdentifyUsage;

}  // namespace prismalux
