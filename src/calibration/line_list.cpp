#include "calibration/line_list.h"

#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/text.h"
#include "base/whole_file.h"

namespace prismalux {

std::string spectrum_of(const ListLine& l) {
  const auto space = l.name.rfind(' ');
  return space == std::string::npos ? std::string() : l.name.substr(0, space);
}

double vacuum_to_air(double vacuum) {
  if (!(vacuum >= 2000)) return vacuum;
  const double s2 = std::pow(1e4 / vacuum, 2);  // (wavenumber in 1/µm)^2
  const double n = 1 + 8.34254e-5 + 2.406147e-2 / (130 - s2) + 1.5998e-4 / (38.9 - s2);
  return vacuum / n;
}

namespace {

// A spectrum's designation alone: an element (or molecule) and a Roman
// ionisation stage, "Ne I", "Ar II".
bool is_spectrum(std::string_view s) {
  const size_t blank = s.find(' ');
  if (blank == std::string_view::npos || blank == 0 || !std::isupper(static_cast<unsigned char>(s[0]))) return false;
  const std::string_view stage = trim(s.substr(blank + 1));
  return !stage.empty() && stage.find_first_not_of("IVX") == std::string_view::npos;
}

ListLine described(double wavelength, std::string_view comment) {
  ListLine l{wavelength, std::string(comment), NAN, {}};
  std::string_view rest = comment;
  const size_t split = rest.find_first_of(" \t");
  if (const auto v = parse_decimal(rest.substr(0, split)); v && std::isfinite(*v) && *v >= 0) {
    l.intensity = *v;
    rest = split == std::string_view::npos ? std::string_view() : trim(rest.substr(split + 1));
  }
  std::string name;
  for (char c : rest)  // blanks collapsed
    if (!((c == ' ' || c == '\t') && (name.empty() || name.back() == ' '))) name.push_back(c == '\t' ? ' ' : c);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (is_spectrum(name)) name += " " + std::to_string(std::lround(wavelength));
  l.name = name;
  return l;
}

}  // namespace

LineListRead parse_line_list(std::string_view text, const std::string& name) {
  LineList list;
  list.name = name;
  size_t number = 0;
  bool searched = true;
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
      const std::string_view field = colon == std::string::npos ? std::string_view() : trim(std::string_view(header).substr(0, colon));
      if (field == "lines" && trim(std::string_view(header).substr(colon + 1)) == "absorption") list.absorption = true;
      if (field == "pattern search") {
        const std::string_view v = trim(std::string_view(header).substr(colon + 1));
        if (v == "no") searched = false;
        else if (v == "yes") searched = true;
      }
      if (field == "medium") {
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
    list.lines.push_back(described(*w, trim(rest)));
    list.lines.back().searched = searched;
  }
  if (list.lines.empty()) return {std::nullopt, "no lines (a line list has a wavelength in A at the start of each line)"};
  if (list.from_vacuum)
    for (ListLine& l : list.lines) l.wavelength = vacuum_to_air(l.wavelength);
  merge_repeated_lines(list.lines);
  // Two lines of a spectrum whose rounded wavelengths meet ("Ar I 7724" for
  // 7723.76 and 7724.21) are named to a tenth instead.
  std::map<std::string, int> seen;
  for (const ListLine& l : list.lines) ++seen[l.name];
  for (ListLine& l : list.lines) {
    const size_t blank = l.name.rfind(' ');
    if (seen[l.name] < 2 || blank == std::string::npos || !is_spectrum(l.name.substr(0, blank))) continue;
    char tenth[32];
    std::snprintf(tenth, sizeof tenth, " %.1f", l.wavelength);
    l.name = l.name.substr(0, blank) + tenth;
  }
  return {std::move(list), {}};
}

void merge_repeated_lines(std::vector<ListLine>& lines) {
  std::vector<size_t> by_wave(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) by_wave[i] = i;
  std::stable_sort(by_wave.begin(), by_wave.end(),
                   [&](size_t a, size_t b) { return lines[a].wavelength < lines[b].wavelength; });
  const auto stronger = [](const ListLine& a, const ListLine& b) {
    return std::isfinite(a.intensity) && (!std::isfinite(b.intensity) || a.intensity > b.intensity);
  };
  std::vector<char> drop(lines.size(), 0);
  for (size_t k = 0; k < by_wave.size();) {
    // A run of lines each within 0.005 Å of the run's first.
    size_t end = k + 1;
    while (end < by_wave.size() && lines[by_wave[end]].wavelength - lines[by_wave[k]].wavelength <= 0.005) ++end;
    size_t keep = by_wave[k];
    for (size_t j = k + 1; j < end; ++j) {
      const size_t i = by_wave[j];
      if (stronger(lines[i], lines[keep]) || (!stronger(lines[keep], lines[i]) && i < keep)) keep = i;
    }
    // Searched when listed so once.
    for (size_t j = k; j < end; ++j) lines[keep].searched = lines[keep].searched || lines[by_wave[j]].searched;
    for (size_t j = k; j < end; ++j)
      if (by_wave[j] != keep) drop[by_wave[j]] = 1;
    // The kept line takes the place of the first of them in the file.
    size_t first = keep;
    for (size_t j = k; j < end; ++j) first = std::min(first, by_wave[j]);
    if (first != keep) std::swap(lines[first], lines[keep]), std::swap(drop[first], drop[keep]);
    k = end;
  }
  size_t out = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!drop[i]) {
      if (out != i) lines[out] = std::move(lines[i]);
      ++out;
    }
  lines.resize(out);
}

LineListRead read_line_list_file(const std::string& path) {
  std::string content;
  std::string error = read_whole_file(path, size_t{16} << 20, content);
  if (error == "too large") error = "too large for a line list";
  if (!error.empty()) return {std::nullopt, error};
  return parse_line_list(content, path);
}

}  // namespace prismalux
