// `prismalux apply CAL FILE...`: one calibration applied to many spectra,
// in parallel over the files, each written as the save dialog writes it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace prismalux {

// Runs the command on its arguments (those after "apply"). Lines per file
// in input order: successes on `out`, failures on `err`, then the summary
// "N calibrated, M failed, K skipped" on `out`. `progress` (at a terminal)
// shows a progress bar on `err`. Returns the exit status: 0 when no file
// failed, 1 when one did or the calibration cannot be used, 2 for a usage
// error. After Ctrl-C the caller ends the program by SIGINT (see
// apply_interrupted).
int run_apply(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress);

// The usage lines of `apply`, for --help.
extern const char* const kApplyUsage;

}  // namespace prismalux
