#include "calibration/line_list.h"

#include <cctype>
#include <cmath>

#include "console/console.h"
#include "input/whole_file.h"

namespace prismalux {

double vacuum_to_air(double vacuum) {
  if (!(vacuum >= 2000)) return vacuum;
  const double s2 = std::pow(1e4 / vacuum, 2);  // (wavenumber in 1/µm)^2
  const double n = 1 + 8.34254e-5 + 2.406147e-2 / (130 - s2) + 1.5998e-4 / (38.9 - s2);
  return vacuum / n;
}

LineListRead parse_line_list(std::string_view text, const std::string& name) {
  LineList list;
  list.name = name;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && text.size() && text.front() == '\n' && text.data()[-1] == '\r')
      text.remove_prefix(1);  // CR LF
    ++number;
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '#') {
      // "# medium: vacuum" (any case, blanks around).
      std::string header(trim(line.substr(1)));
      for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto colon = header.find(':');
      if (colon != std::string::npos && trim(std::string_view(header).substr(0, colon)) == "medium") {
        const std::string_view medium = trim(std::string_view(header).substr(colon + 1));
        if (medium == "vacuum") list.from_vacuum = true;
        else if (medium != "air")
          return {std::nullopt, "line " + std::to_string(number) + ": the medium \"" + std::string(medium) +
                                    "\" is neither air nor vacuum"};
      }
      continue;
    }
    const size_t split = line.find_first_of(" \t,;");
    const std::string_view first = line.substr(0, split);
    const auto w = parse_decimal(first);
    if (!w || !std::isfinite(*w) || *w <= 0) {
      std::string shown(first.substr(0, 40));
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
      return {std::nullopt, "line " + std::to_string(number) + ": \"" + shown + "\" is not a wavelength in A"};
    }
    std::string_view rest = split == std::string_view::npos ? std::string_view() : line.substr(split + 1);
    while (!rest.empty() && (rest.front() == ',' || rest.front() == ';')) rest.remove_prefix(1);
    list.lines.push_back({*w, std::string(trim(rest))});
  }
  if (list.lines.empty()) return {std::nullopt, "no lines (a line list has a wavelength in A at the start of each line)"};
  if (list.from_vacuum)
    for (ListLine& l : list.lines) l.wavelength = vacuum_to_air(l.wavelength);
  return {std::move(list), {}};
}

LineListRead read_line_list_file(const std::string& path) {
  std::string content;
  std::string error = read_whole_file(path, size_t{16} << 20, content);
  if (error == "too large") error = "too large for a line list";
  if (!error.empty()) return {std::nullopt, error};
  return parse_line_list(content, path);
}

}  // namespace prismalux
