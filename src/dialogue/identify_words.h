// An identification's refusal in words, as the menu and the command line
// say it.
#pragma once

#include <optional>
#include <string>

#include "calibration/identify.h"
#include "calibration/line_list.h"
#include "calibration/peaks.h"
#include "calibration/lamp_guess.h"

namespace prismalux {

// The gate's reason alone ("the RMS (0.412 px) is above 0.15 of the lines'
// width (0.300 px)"); empty when no candidate reached the gate.
std::string refusal_reason(const RefusalReason& r);

// Who advises: the menu names its modes, the command line its options.
enum class Advice { Menu, CommandLine };

// "No identification: ", the best candidate's numbers, the reason and what
// to try; `list_name` as the user named the list; `guess`, when another
// lamp's list identifies the lines, names it.
std::string refusal_text(const Identification& id, const std::string& list_name, Advice advice = Advice::Menu,
                         const std::optional<LampGuess>& guess = std::nullopt);

// The lines of the list that the refused candidate's relation puts where
// the arc shows a line (at least 10 times the noise) but that were not
// taken, the brightest first (at most six), each with why: left out of the
// fit and the reason, or seen that far from where the relation puts it.
// Empty when there are none.
std::string untaken_lines_text(const Identification& id, const LineSearch& found, const LineList& list);

}  // namespace prismalux
