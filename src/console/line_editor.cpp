#include "console/line_editor.h"

// clang-format off
#include <cstdio>
#include <readline/readline.h>
#include <readline/history.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace prismalux {
namespace {

// The terminal's settings before the editor changed them, for a stop by
// Ctrl-Z; set when the program was resumed (fg), so that the editor's own
// settings are made again.
termios cooked{};
bool have_cooked = false;
volatile sig_atomic_t resumed = 0;

void on_stop(int) {
  const int saved = errno;
  if (have_cooked) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &cooked);
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // blocked while this handler runs
  ::raise(SIGTSTP);  // stops here until fg
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
  resumed = 1;
  errno = saved;
}

const std::vector<std::string>* completion_words = nullptr;

// Reads a key as readline would, but returns at Ctrl-C: the line is then
// finished (and thrown away by the caller).
int read_key(FILE* in) {
  for (;;) {
    // Waits a little at a time: a Ctrl-C that comes just before the wait
    // began is seen at the next look.
    if (interrupt_pending()) {
      // At "Display all N possibilities? (y or n)" and at "--More--", 'n'
      // ends the question; then the line is finished.
      if (RL_ISSTATE(RL_STATE_COMPLETING)) return 'n';
      rl_done = 1;
      return '\n';
    }
    if (resumed) {
      resumed = 0;
      rl_deprep_terminal();
      rl_prep_terminal(1);
      rl_forced_update_display();
    }
    pollfd p{fileno(in), POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    unsigned char c = 0;
    const ssize_t n = ::read(fileno(in), &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return EOF;
  }
}

char* next_word(const char* text, int state) {
  static size_t index;
  if (state == 0) index = 0;
  const size_t n = std::strlen(text);
  while (completion_words && index < completion_words->size()) {
    const std::string& w = (*completion_words)[index++];
    if (w.compare(0, n, text) == 0) return strdup(w.c_str());
  }
  return nullptr;
}

char** complete_words(const char* text, int, int) {
  rl_attempted_completion_over = 1;  // no file names in place of words
  return rl_completion_matches(text, next_word);
}

// A list's name, or after a "," the next list's; a file name when no name
// fits.
char** complete_lists_or_files(const char* text, int, int) {
  char** matches = rl_completion_matches(text, next_word);
  rl_attempted_completion_over = matches != nullptr;
  if (matches) rl_completion_append_character = '\0';  // "Ne" then ",Ar" follows
  return matches;
}

}  // namespace

LineEditor::LineEditor() {
  rl_readline_name = "prismalux";
  rl_catch_signals = 0;  // Ctrl-C is ours
  rl_catch_sigwinch = 1;
  rl_getc_function = read_key;
  using_history();
  if (::tcgetattr(STDIN_FILENO, &cooked) == 0) {
    have_cooked = true;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTSTP, &sa, nullptr);
  }
}

std::optional<std::string> LineEditor::read(const std::string& prompt, Completion completion,
                                            const std::vector<std::string>& words) {
  completion_words = &words;
  // The whole answer is one name: blanks, quotes and "=" belong to it.
  rl_completer_word_break_characters = const_cast<char*>("");
  switch (completion) {
    case Completion::FileNames:
      rl_attempted_completion_function = nullptr;
      rl_completion_entry_function = rl_filename_completion_function;
      break;
    case Completion::Words:
      rl_attempted_completion_function = complete_words;
      break;
    case Completion::ListsAndFiles:
      rl_completer_word_break_characters = const_cast<char*>(",");
      rl_attempted_completion_function = complete_lists_or_files;
      rl_completion_entry_function = rl_filename_completion_function;
      break;
    case Completion::None:
      rl_attempted_completion_function = nullptr;
      rl_completion_entry_function = [](const char*, int) -> char* { return nullptr; };
      break;
  }
  // Up and Down go through the answers of this question only.
  const std::string question = prompt.substr(prompt.rfind('\n') == std::string::npos ? 0 : prompt.rfind('\n') + 1);
  std::vector<std::string>& answers = histories_[question];
  clear_history();
  for (const auto& a : answers) add_history(a.c_str());
  char* line = ::readline(prompt.c_str());
  completion_words = nullptr;
  if (interrupt_pending()) {
    std::free(line);
    std::fputc('\n', rl_outstream ? rl_outstream : stdout);
    return std::string();
  }
  if (!line) return std::nullopt;
  std::string text(line);
  std::free(line);
  // The history holds the answers of this run; nothing is stored.
  if (!text.empty() && (answers.empty() || text != answers.back())) answers.push_back(text);
  return text;
}

}  // namespace prismalux
