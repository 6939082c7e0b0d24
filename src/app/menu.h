// Start-up, the command menu and the "Input file: " question.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/session.h"

namespace prismalux {

// Asks for a file name, makes it the current name, and loads the file if it
// exists; asks again after a file that exists but cannot be used.
void load1(Session& s);

// Runs the menu until "exit".
void menu(Session& s);

// The whole program: banner, first file, menu. `args` are the command-line
// arguments after the program name. Returns the exit status.
int run_program(const std::vector<std::string>& args, Session& s);

}  // namespace prismalux
