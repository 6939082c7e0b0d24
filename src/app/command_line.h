// The command line: options of the menu program and its subcommands
// (`prismalux apply`), dispatched here.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace prismalux {

// The options: --help (-h) and --version (-V) print and give status 0; any
// other argument starting with "-" is refused with status 2; "--" makes the
// next argument the file name. A subcommand ("apply") runs and gives its
// status. Removes the options from `args` (what is left is the file name,
// if any). Nothing: go on with the menu program.
std::optional<int> command_line(std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace prismalux
