// The line lists that come with the program: one file per lamp ("Ne.txt"),
// the Balmer series ("H.txt") and stellar and sky lines ("sky.txt"), in a
// folder found relative to the program (or named by $PRISMALUX_LINES).
#pragma once

#include <string>
#include <vector>

#include "calibration/line_list.h"

namespace prismalux {

// The folder of the shipped lists, with a final "/"; "" when none is found.
std::string shipped_list_dir();

// The shipped lists by name ("Ar", "Cd", ..., "H", "sky"), read once; a
// list that cannot be read is left out.
const std::vector<LineList>& shipped_lists();

// A list by what the user typed: shipped lists by name, several joined by
// "," or "+" ("Ne,Ar", letter case free), or a file. One list sorted by
// wavelength; a line in two lists counts once.
LineListRead load_line_lists(const std::string& typed);

}  // namespace prismalux
