// Line lists: wavelengths of the lines a lamp (or a star, or the sky) shows,
// read from text files in the common format of reduction packages: the
// first column a wavelength in Å, the rest of the line a comment (name,
// intensity, source), "#" comment lines. A header line "# medium: vacuum"
// says the wavelengths are vacuum ones: they are converted to air; "# lines:
// absorption" says the lines are dips (a star's), not a lamp's peaks. A
// comment that starts with a number is that line's relative intensity; the
// rest of it names the line ("Ne I" becomes "Ne I 5852"). Lines after
// "# pattern search: no" take no part in the pattern search (ListLine).
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prismalux {

struct ListLine {
  double wavelength = 0;  // Å, in air
  std::string comment;    // the rest of its line, trimmed
  double intensity = NAN;  // relative, when the comment starts with it
  std::string name;        // "Ne I 5852", "H-beta"; empty when the comment names nothing
  // Takes part in identification's pattern search; false after a header
  // line "# pattern search: no" (until "# pattern search: yes"): such a line
  // is matched only once a relation is known.
  bool searched = true;
};

struct LineList {
  std::string name;  // the file's name, or the list's
  std::vector<ListLine> lines;  // in the order of the file
  bool from_vacuum = false;     // converted from vacuum wavelengths
  bool absorption = false;      // the lines are dips
};

struct LineListRead {
  std::optional<LineList> list;
  std::string error;  // one line: what is wrong and where; empty when read
};

// The spectrum a list line belongs to: its name without the wavelength
// ("Ar II" of "Ar II 4806"); empty when the line has no name.
std::string spectrum_of(const ListLine& l);

// Air wavelength (Å) of a vacuum wavelength (Å) by the IAU standard
// conversion (Morton 2000, ApJS 130, 403); below 2000 Å, where wavelengths
// are given in vacuum, unchanged.
double vacuum_to_air(double vacuum);

// Lines listed more than once (wavelengths within 0.005 Å of each other)
// kept once: the one of the highest intensity (the first of equals), in
// its place.
void merge_repeated_lines(std::vector<ListLine>& lines);

// Reads a list from its text; `name` names it in messages. A line listed
// twice is one line (merge_repeated_lines).
LineListRead parse_line_list(std::string_view text, const std::string& name);

// parse_line_list of the file at `path` (at most 16 MiB).
LineListRead read_line_list_file(const std::string& path);

}  // namespace prismalux
