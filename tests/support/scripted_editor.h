// A line editor that answers from a script, as if typed at a terminal: the
// dialogue then runs as it does there (hints, offers, completion).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/line_editor.h"

namespace prismalux::testing {

// Answers as typed at a terminal; "^C" stands for Ctrl-C at that question.
class ScriptedEditor : public LineEditor {
 public:
  explicit ScriptedEditor(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> read(const std::string& prompt, Completion completion,
                                  const std::vector<std::string>& words) override {
    prompts.push_back(prompt);
    completions.push_back(completion);
    offered = words;
    if (lines_.empty()) return std::nullopt;
    std::string line = lines_.front();
    lines_.pop_front();
    if (line == "^C") {
      request_interrupt();
      return std::string();
    }
    return line;
  }
  std::vector<std::string> prompts;
  std::vector<Completion> completions;
  std::vector<std::string> offered;

 private:
  std::deque<std::string> lines_;
};

}  // namespace prismalux::testing
