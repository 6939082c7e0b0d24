// Spectral lines by name, for the wavelength question: "Ha", "H-beta",
// "NaD1", "Ca K", "[OI]5577", "Ne 5852" ... Air wavelengths in Å.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prismalux {

struct NamedLine {
  std::string name;  // as printed: "H-beta", "Ne I 5852"
  double wavelength;  // Å, in air
};

// Every named line of the shipped lists (the Balmer series and the stellar
// and sky lines first).
const std::vector<NamedLine>& named_lines();

// The line a typed name means, in any of the usual spellings (letter case,
// blanks, hyphens and brackets do not matter; Greek letters or their names).
std::optional<NamedLine> find_line(std::string_view typed);

// Names that Tab completes to.
std::vector<std::string> line_name_words();

// A short name that means two things ("Hg": H-gamma, or mercury; "He":
// H-epsilon, or helium): both readings, one per entry. Empty otherwise.
std::vector<std::string> readings_of(std::string_view typed);

}  // namespace prismalux
