// The arguments of a subcommand: names (files) and options, "--name value"
// or "--name=value"; "--" ends the options, "-" is a name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace prismalux {

struct Arguments {
  std::vector<std::string> names;
  // Options in order: name ("--shift") and value (empty for a flag).
  std::vector<std::pair<std::string, std::string>> options;
};

// Splits `args`; options in `with_value` take the next argument when it is
// not joined with "="; `flags` take none. Anything else starting with "-"
// is an unknown option: nothing, and `error` says so.
std::optional<Arguments> split_arguments(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                                         const std::vector<std::string>& flags, std::string& error);

}  // namespace prismalux
