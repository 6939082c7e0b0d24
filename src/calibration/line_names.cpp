#include "calibration/line_names.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace prismalux {
namespace {

// Air wavelengths from the NIST Atomic Spectra Database (Kramida, Ralchenko,
// Reader and NIST ASD Team, version 5), rounded to 0.01 Å; the telluric O2
// band heads from the Fraunhofer A and B bands as tabulated by NIST (Moore,
// Minnaert and Houtgast, "The Solar Spectrum 2935 A to 8770 A", NBS
// Monograph 61, 1966). The lamp lines are the strong lines of the neon,
// argon and mercury spectra in NIST's tables of lines for wavelength
// calibration (Sansonetti and others, NIST ASD "strong lines").
const std::vector<NamedLine> kLines = {
    // Balmer series (NIST ASD, H I)
    {"H-alpha", 6562.79}, {"H-beta", 4861.33}, {"H-gamma", 4340.47}, {"H-delta", 4101.74},
    {"H-epsilon", 3970.07}, {"H8", 3889.05},
    // Ca II H and K, Na I D, Mg I b (NIST ASD)
    {"Ca II K", 3933.66}, {"Ca II H", 3968.47}, {"Na I D2", 5889.95}, {"Na I D1", 5895.92},
    // The D lines as one, for spectra that do not separate them: the mean
    // of D1 and D2.
    {"Na I D", 5892.94},
    {"Mg I b1", 5183.60}, {"Mg I b2", 5172.68}, {"Mg I b4", 5167.32},
    // Helium (NIST ASD, He I and He II)
    {"He I 4471", 4471.48}, {"He I 5876", 5875.62}, {"He I 6678", 6678.15}, {"He II 4686", 4685.70},
    // Night-sky emission (NIST ASD, [O I])
    {"[O I] 5577", 5577.34}, {"[O I] 6300", 6300.30},
    // Telluric oxygen band heads
    {"O2 A", 7593.70}, {"O2 B", 6867.19},
    // Neon lamp (NIST ASD, Ne I)
    {"Ne I 5852", 5852.49}, {"Ne I 5882", 5881.90}, {"Ne I 5945", 5944.83}, {"Ne I 6030", 6029.99},
    {"Ne I 6074", 6074.34}, {"Ne I 6143", 6143.06}, {"Ne I 6164", 6163.59}, {"Ne I 6217", 6217.28},
    {"Ne I 6266", 6266.50}, {"Ne I 6305", 6304.79}, {"Ne I 6334", 6334.43}, {"Ne I 6383", 6382.99},
    {"Ne I 6402", 6402.25}, {"Ne I 6507", 6506.53}, {"Ne I 6533", 6532.88}, {"Ne I 6599", 6598.95},
    {"Ne I 6678", 6678.28}, {"Ne I 6717", 6717.04}, {"Ne I 6929", 6929.47}, {"Ne I 7032", 7032.41},
    {"Ne I 7174", 7173.94}, {"Ne I 7245", 7245.17}, {"Ne I 7439", 7438.90}, {"Ne I 7535", 7535.77},
    {"Ne I 8136", 8136.41},
    // Argon lamp (NIST ASD, Ar I)
    {"Ar I 6965", 6965.43}, {"Ar I 7067", 7067.22}, {"Ar I 7147", 7147.04}, {"Ar I 7273", 7272.94},
    {"Ar I 7384", 7383.98}, {"Ar I 7504", 7503.87}, {"Ar I 7515", 7514.65}, {"Ar I 7635", 7635.11},
    {"Ar I 7724", 7723.76}, {"Ar I 7948", 7948.18}, {"Ar I 8006", 8006.16}, {"Ar I 8015", 8014.79},
    {"Ar I 8104", 8103.69}, {"Ar I 8115", 8115.31}, {"Ar I 8265", 8264.52}, {"Ar I 8425", 8424.65},
    {"Ar I 8521", 8521.44}, {"Ar I 9123", 9122.97},
    // Mercury lamp (NIST ASD, Hg I)
    {"Hg I 3650", 3650.15}, {"Hg I 4047", 4046.56}, {"Hg I 4078", 4077.83}, {"Hg I 4358", 4358.33},
    {"Hg I 5461", 5460.74}, {"Hg I 5770", 5769.60}, {"Hg I 5791", 5790.66},
};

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
    for (const auto& l : kLines) {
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

const std::vector<NamedLine>& named_lines() { return kLines; }

std::optional<NamedLine> find_line(std::string_view typed) {
  const auto& m = spellings();
  const auto it = m.find(key(typed));
  if (it == m.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::string> line_name_words() {
  std::vector<std::string> words;
  for (const auto& l : kLines) {
    const std::string name = l.name;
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
    std::string lamp = std::string("a line of ") + element + ":";
    for (const auto& l : kLines)
      if (key(l.name).rfind(symbol + std::string("i"), 0) == 0 && std::isdigit(static_cast<unsigned char>(key(l.name)[3])))
        lamp += " " + std::string(l.name).substr(std::string(l.name).rfind(' ') + 1);
    char text[64];
    std::snprintf(text, sizeof text, "%s (%.2f A)", balmer->name, balmer->wavelength);
    return {text, lamp + " A"};
  }
  return {};
}

}  // namespace prismalux
