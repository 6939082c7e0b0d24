// Start-up, the command menu and the "Input file: " question.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/session.h"

namespace prismalux {

// Runs the menu until "exit".
void menu(Session& s);

// The whole program: banner, first file, menu. `args` are the command-line
// arguments after the program name. Returns the exit status.
int run_program(const std::vector<std::string>& args, Session& s);

}  // namespace prismalux
