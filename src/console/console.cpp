#include "console/console.h"

#include "console/line_editor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <limits>
#include <ostream>

namespace prismalux {

void Console::print(std::string_view line) {
  // Flushed at once: a plot window may open next and hold the console.
  out_ << pending_prompt_ << line << '\n';
  pending_prompt_.clear();
  out_.flush();
}

void Console::prompt(std::string_view text) {
  if (editor_) {
    pending_prompt_ += text;  // the editor shows it, and shows it again as the line is edited
    return;
  }
  out_ << text;
  out_.flush();
}

void Console::complete_next(Completion kind, std::vector<std::string> words) {
  completion_kind_ = kind;
  words_ = std::move(words);
}

std::string Console::read_line() {
  if (editor_) {
    if (interrupt_pending()) {
      // The command is being abandoned: its question is not asked.
      pending_prompt_.clear();
      throw Interrupted{};
    }
    out_.flush();
    const auto line = editor_->read(pending_prompt_, completion_kind_, words_);
    pending_prompt_.clear();
    completion_kind_ = Completion::None;
    words_.clear();
    if (interrupt_pending()) throw Interrupted{};
    if (!line) throw EndOfInput{};
    return *line;
  }
  out_.flush();
  std::streambuf* buf = in_.rdbuf();
  std::string line;
  using traits = std::char_traits<char>;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == traits::eof()) {
      if (line.empty()) throw EndOfInput{};
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') {
      if (buf->sgetc() == '\n') buf->sbumpc();
      return line;
    }
    line.push_back(static_cast<char>(c));
  }
}

std::string Console::ask(std::string_view text) {
  prompt(text);
  return read_line();
}

std::string Console::ask_file_name(std::string_view text) {
  for (;;) {
    complete_next(Completion::FileNames);
    std::string name(trim(ask(text)));
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!editor_) return name;
    if (!control) return expand_home(name);
    print("The name holds control characters; type it again.");
  }
}

double Console::ask_decimal(std::string_view text, std::string_view complaint) {
  for (;;) {
    const auto v = parse_decimal(ask(text));
    if (v && std::isfinite(*v)) return *v;
    print(complaint);
  }
}

}  // namespace prismalux
