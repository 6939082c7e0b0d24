#include "calibration/lamp_guess.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace prismalux {

std::optional<LampGuess> guess_lamp(const LineSearch& found, double xmin, double xmax, const std::vector<LineList>& lamps,
                                    const std::string& given, const IdentifyHint& hint) {
  std::optional<LampGuess> best;
  if (found.lines.size() < 6) return best;  // too few lines to tell lamps apart
  int best_used = 0;
  // The lamps named ("Ne,Ar" names two) are not guessed again.
  std::vector<std::string> named;
  for (size_t from = 0; from <= given.size();) {
    const size_t comma = std::min(given.find(',', from), given.size());
    named.push_back(given.substr(from, comma - from));
    from = comma + 1;
  }
  for (const LineList& lamp : lamps) {
    if (std::find(named.begin(), named.end(), lamp.name) != named.end() || lamp.name == "H" || lamp.name == "sky" ||
        lamp.absorption)
      continue;
    const Identification id = identify_detected(found, xmin, xmax, lamp, hint);
    if (!id.accepted || id.used <= best_used) continue;
    std::map<std::string, int> spectra;
    for (const IdentifiedLine& l : id.lines)
      if (l.used()) {
        ListLine listed;
        listed.name = l.name;
        ++spectra[spectrum_of(listed)];
      }
    std::string most;
    int count = 0;
    for (const auto& [name, n] : spectra)
      if (n > count && !name.empty()) most = name, count = n;
    best = LampGuess{lamp.name, most.empty() ? lamp.name : most};
    best_used = id.used;
  }
  return best;
}

}  // namespace prismalux
