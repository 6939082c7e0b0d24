// `prismalux extract FRAME...`: the spectrum of each camera frame extracted
// and written, in parallel over the frames.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace prismalux {

// Runs the command on its arguments (those after "extract"). Lines per
// frame in input order: successes on `out`, failures on `err`, then the
// summary "N extracted, M failed, K skipped" on `out`. `progress` shows a
// progress bar on `err`. Exit status: 0 when no frame failed, 1 when one
// did, 2 for a usage error.
int run_extract(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress);

extern const char* const kExtractUsage;

}  // namespace prismalux
