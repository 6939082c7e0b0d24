// When a lamp's lines do not match the list the user named: the lamp whose
// lines do, so that the refusal can say what the spectrum looks like.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calibration/identify.h"
#include "calibration/line_list.h"
#include "calibration/peaks.h"

namespace prismalux {

struct LampGuess {
  std::string list;      // the list to name ("Ne")
  std::string spectrum;  // what most of its identified lines are ("Ne I")
};

// Each lamp list in `lamps` other than those named in `given` ("Ne,Ar"
// names Ne and Ar) is tried alone
// on the lines found (with the same hint); the one that is accepted with the
// most lines, or nothing (also with fewer than six lines found). Lists of
// stellar or sky lines are not lamps.
std::optional<LampGuess> guess_lamp(const LineSearch& found, double xmin, double xmax, const std::vector<LineList>& lamps,
                                    const std::string& given, const IdentifyHint& hint);

}  // namespace prismalux
