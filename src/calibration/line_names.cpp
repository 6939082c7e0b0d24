#include "calibration/line_names.h"

#include "calibration/shipped_lists.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace prismalux {
namespace {

// Every named line of the shipped lists: the Balmer series and the stellar
// and sky lines first, then the lamps.
const std::vector<NamedLine>& all_lines() {
  static const std::vector<NamedLine> lines = [] {
    std::vector<NamedLine> out;
    const auto& lists = shipped_lists();
    for (const char* first : {"H", "sky", ""})
      for (const auto& list : lists) {
        const bool early = list.name == "H" || list.name == "sky";
        if (*first ? list.name != first : early) continue;
        for (const auto& l : list.lines)
          if (!l.name.empty()) out.push_back({l.name, l.wavelength});
      }
    return out;
  }();
  return lines;
}

// Lower case, Greek letters spelled out, and blanks, hyphens, underscores,
// dots and brackets left out: "H-α" and "[O I] 5577" become "halpha" and
// "oi5577".
std::string key(std::string_view s) {
  static const std::pair<const char*, const char*> greek[] = {
      {"\xce\xb1", "alpha"}, {"\xce\xb2", "beta"}, {"\xce\xb3", "gamma"}, {"\xce\xb4", "delta"}, {"\xce\xb5", "epsilon"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool done = false;
    for (const auto& [g, name] : greek)
      if (s.compare(i, 2, g) == 0) {
        out += name;
        ++i;
        done = true;
        break;
      }
    if (done) continue;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '[' || c == ']' || c == '.') continue;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// Every spelling of every line.
const std::map<std::string, const NamedLine*>& spellings() {
  static const std::map<std::string, const NamedLine*> map = [] {
    std::map<std::string, const NamedLine*> m;
    const auto add = [&](const std::string& k, const NamedLine& l) { m.emplace(key(k), &l); };
    static const char* const greek[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
    static const char* const short_greek[] = {"a", "b", "g", "d", "e"};
    for (const auto& l : all_lines()) {
      const std::string name = l.name;
      add(name, l);
      for (int g = 0; g < 5; ++g)
        if (name == std::string("H-") + greek[g]) add(std::string("H") + short_greek[g], l);
      // "Ca K", "CaK", "Ca II K"; "NaD1", "Na D1"; "Mg b1"; "HeI4471", "He 4471"; "OI5577", "Ne5852"
      // (the ionisation stage may be left out), and the wavelength rounded
      // either way ("Ne 5881" for 5881.90 besides "Ne 5882").
      for (const char* stage : {" II ", " I "}) {
        const auto at = name.find(stage);
        if (at != std::string::npos) add(name.substr(0, at) + " " + name.substr(at + std::string(stage).size()), l);
      }
      const auto blank = name.rfind(' ');
      if (blank != std::string::npos && std::isdigit(static_cast<unsigned char>(name[blank + 1]))) {
        const std::string element = name.substr(0, name.find(' '));
        for (long w : {static_cast<long>(std::floor(l.wavelength)), static_cast<long>(std::lround(l.wavelength))}) {
          add(name.substr(0, blank + 1) + std::to_string(w), l);
          add(element + " " + std::to_string(w), l);
        }
      }
    }
    return m;
  }();
  return map;
}

}  // namespace

const std::vector<NamedLine>& named_lines() { return all_lines(); }

std::optional<NamedLine> find_line(std::string_view typed) {
  const auto& m = spellings();
  const auto it = m.find(key(typed));
  if (it == m.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::string> line_name_words() {
  std::vector<std::string> words;
  for (const auto& l : all_lines()) {
    const std::string& name = l.name;
    std::string w;
    for (char c : name)
      if (c != ' ') w.push_back(c);
    words.push_back(w);
    words.push_back(name);
    // "Hg 4047" as well as "Hg I 4047": the element and the wavelength.
    const auto blank = name.rfind(' ');
    if (blank != std::string::npos && std::isdigit(static_cast<unsigned char>(name[blank + 1])))
      words.push_back(name.substr(0, name.find(' ')) + name.substr(blank));
  }
  for (const char* extra : {"Ha", "Hb", "Hd", "NaD"}) words.emplace_back(extra);
  return words;
}

std::vector<std::string> readings_of(std::string_view typed) {
  // Short names of the Balmer lines that are also element symbols.
  static const std::pair<const char*, const char*> clashes[] = {{"hg", "mercury (Hg I)"}, {"he", "helium (He I)"}};
  const std::string k = key(typed);
  for (const auto& [symbol, element] : clashes) {
    if (k != symbol) continue;
    const auto balmer = find_line(typed);
    // The lamp's lines are many: "?" lists them.
    const std::string lamp = std::string("a line of ") + element;
    char text[64];
    std::snprintf(text, sizeof text, "%s (%.2f A)", balmer->name.c_str(), balmer->wavelength);
    return {text, lamp + " (? lists them)"};
  }
  return {};
}

}  // namespace prismalux
