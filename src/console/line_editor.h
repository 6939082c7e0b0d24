// Line editing at a terminal (GNU readline): arrow keys, Home/End, the
// Emacs keys, a history of this run's answers, and Tab completion of file
// names or of the names of spectral lines. Ctrl-C ends the line being
// edited and is reported to the caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/signals.h"

namespace prismalux {

// ListsAndFiles: the words (names of lists, which "," joins), else file names.
enum class Completion : int { None, FileNames, Words, ListsAndFiles };

class LineEditor {
 public:
  LineEditor();
  virtual ~LineEditor() = default;
  // One line, edited at the terminal after `prompt`; nothing at the end of
  // input (Ctrl-D on an empty line). A line ended by Ctrl-C comes back
  // empty with interrupt_pending() set.
  virtual std::optional<std::string> read(const std::string& prompt, Completion completion,
                                          const std::vector<std::string>& words);

 private:
  std::map<std::string, std::vector<std::string>> histories_;  // the answers of each question
};

}  // namespace prismalux
