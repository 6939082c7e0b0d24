#include "calibration/shipped_lists.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/library.h"
#include "base/text.h"

#ifndef PRISMALUX_LINES_DIR
#define PRISMALUX_LINES_DIR "../share/prismalux/lines"
#endif

namespace prismalux {
namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string shipped_list_dir() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("PRISMALUX_LINES"); env && *env && is_dir(env)) {
      std::string d = env;
      return d.back() == '/' ? d : d + "/";
    }
    // Beside the program (the build folder), then where an installation
    // puts it relative to the program.
    const std::string exe = program_dir();
    for (const std::string& d : {exe + "lines/", exe + PRISMALUX_LINES_DIR + "/"})
      if (!exe.empty() && is_dir(d)) return d;
    return std::string();
  }();
  return dir;
}

const std::vector<LineList>& shipped_lists() {
  static const std::vector<LineList> lists = [] {
    std::vector<LineList> out;
    const std::string dir = shipped_list_dir();
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
      const std::string f = e->d_name;
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".txt") == 0) files.push_back(f);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      LineListRead r = read_line_list_file(dir + f);
      if (!r.list) continue;
      r.list->name = f.substr(0, f.size() - 4);
      out.push_back(std::move(*r.list));
    }
    return out;
  }();
  return lists;
}

LineListRead load_line_lists(const std::string& typed) {
  const std::string spec(trim(typed));
  if (spec.empty()) return {std::nullopt, "no list named"};
  // A file when it names one (or looks like a path).
  struct stat st {};
  if (spec.find('/') != std::string::npos || (::stat(spec.c_str(), &st) == 0 && S_ISREG(st.st_mode)))
    return read_line_list_file(spec);
  LineList joined;
  joined.absorption = true;
  std::string names;
  size_t at = 0;
  while (at <= spec.size()) {
    const size_t end = std::min(spec.find_first_of(",+", at), spec.size());
    const std::string part(trim(std::string_view(spec).substr(at, end - at)));
    at = end + 1;
    if (part.empty()) continue;
    const LineList* found = nullptr;
    for (const auto& l : shipped_lists())
      if (lower(l.name) == lower(part)) found = &l;
    if (!found) {
      std::string known;
      for (const auto& l : shipped_lists()) known += (known.empty() ? "" : ", ") + l.name;
      if (known.empty()) return {std::nullopt, "no line lists were found with the program (its folder \"lines\" is missing)"};
      return {std::nullopt, "no line list \"" + part + "\" (the lists: " + known + "; or give a file)"};
    }
    names += (names.empty() ? "" : ",") + found->name;
    joined.lines.insert(joined.lines.end(), found->lines.begin(), found->lines.end());
    joined.absorption = joined.absorption && found->absorption;
  }
  if (names.empty()) return {std::nullopt, "no list named"};
  joined.name = names;
  std::stable_sort(joined.lines.begin(), joined.lines.end(),
                   [](const ListLine& a, const ListLine& b) { return a.wavelength < b.wavelength; });
  merge_repeated_lines(joined.lines);
  return {std::move(joined), {}};
}

}  // namespace prismalux
