// Console dialogue: prompts, answers, and how numbers are read and printed.
// Every question and message of the program goes through here.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace prismalux {

// Thrown by Console::read_line when standard input has no more lines.
struct EndOfInput {};
// Thrown by Console::read_line when the user pressed Ctrl-C (at a terminal).
struct Interrupted {};

class LineEditor;
enum class Completion : int;

class Console {
 public:
  Console(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  // At a terminal: answers are read through `editor` (line editing, history,
  // completion, Ctrl-C). Without one, lines are read from the stream as they
  // come, byte for byte.
  void use_line_editor(LineEditor* editor) { editor_ = editor; }
  bool interactive() const { return editor_ != nullptr; }
  // What Tab completes in the next answer: file names, or one of `words`.
  void complete_next(Completion kind, std::vector<std::string> words = {});

  // Writes text and a line end.
  void print(std::string_view line);
  // Writes text without a line end and flushes, so the user sees it.
  void prompt(std::string_view text);
  // One line without its line end (LF, CR or CR LF). Throws EndOfInput when
  // the input is exhausted before any character of a new line.
  std::string read_line();
  // prompt() then read_line().
  std::string ask(std::string_view text);
  // A file name typed after `text`, trimmed; Tab completes file names. At a
  // terminal a name holding control characters (a pasted line end) is
  // refused and asked again.
  std::string ask_file_name(std::string_view text);
  // Reads one line and ignores it; at a terminal "(press Enter)" says so.
  void wait_enter() {
    if (editor_) prompt("(press Enter) ");
    read_line();
  }
  // Asks until the answer is a finite decimal number; any other answer gets
  // `complaint` printed and the same question again.
  double ask_decimal(std::string_view text, std::string_view complaint);

  std::ostream& out() { return out_; }

 private:
  std::istream& in_;
  std::ostream& out_;
  LineEditor* editor_ = nullptr;
  std::string pending_prompt_;  // shown by the editor with the next answer
  std::vector<std::string> words_;
  Completion completion_kind_{};
};

}  // namespace prismalux
