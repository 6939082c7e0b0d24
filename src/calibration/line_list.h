// Line lists: wavelengths of the lines a lamp (or a star, or the sky) shows,
// read from text files in the common format of reduction packages: the
// first column a wavelength in Å, the rest of the line a comment (name,
// intensity, source), "#" comment lines. A header line "# medium: vacuum"
// says the wavelengths are vacuum ones: they are converted to air.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prismalux {

struct ListLine {
  double wavelength = 0;  // Å, in air
  std::string comment;    // the rest of its line, trimmed
};

struct LineList {
  std::string name;  // the file's name, or the list's
  std::vector<ListLine> lines;  // in the order of the file
  bool from_vacuum = false;     // converted from vacuum wavelengths
};

struct LineListRead {
  std::optional<LineList> list;
  std::string error;  // one line: what is wrong and where; empty when read
};

// Air wavelength (Å) of a vacuum wavelength (Å) by the IAU standard
// conversion (Morton 2000, ApJS 130, 403); below 2000 Å, where wavelengths
// are given in vacuum, unchanged.
double vacuum_to_air(double vacuum);

// Reads a list from its text; `name` names it in messages.
LineListRead parse_line_list(std::string_view text, const std::string& name);

// parse_line_list of the file at `path` (at most 16 MiB).
LineListRead read_line_list_file(const std::string& path);

}  // namespace prismalux
