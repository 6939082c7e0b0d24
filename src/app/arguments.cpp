#include "app/arguments.h"

#include <algorithm>

namespace prismalux {

std::optional<Arguments> split_arguments(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                                         const std::vector<std::string>& flags, std::string& error) {
  Arguments out;
  const auto in = [](const std::vector<std::string>& set, const std::string& name) {
    return std::find(set.begin(), set.end(), name) != set.end();
  };
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      out.names.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (in(flags, a)) {
      out.options.push_back({a, ""});
      continue;
    }
    std::string name = a, value;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (in(with_value, name)) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    if (!in(with_value, name)) {
      error = "unknown option \"" + a + "\"";
      return std::nullopt;
    }
    out.options.push_back({name, value});
  }
  return out;
}

}  // namespace prismalux
