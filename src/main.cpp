#include <unistd.h>

#include <csignal>

#include <iostream>
#include <string>
#include <vector>

#include "base/printable.h"
#include "console/line_editor.h"
#include "app/command_line.h"
#include "app/menu.h"
#include "plot/plot_window.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Names and header values read from files reach the terminal with their
  // control characters shown, never acted on.
  prismalux::PrintableStream safe_out(std::cout), safe_err(std::cerr);
  prismalux::Console io(std::cin, std::cout);
  prismalux::LazyPlotBackend plots(std::cout);
  prismalux::Session session{{}, io, plots, prismalux::wall_clock};
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto status = prismalux::command_line(args, std::cout, std::cerr)) {
    // Ctrl-C in a subcommand: its summary is out; end as the signal would,
    // so that a calling shell loop stops too.
    if (prismalux::interrupt_pending()) {
      std::cout.flush();
      std::signal(SIGINT, SIG_DFL);
      std::raise(SIGINT);
    }
    return *status;
  }
  // At a terminal: line editing, history, completion, and Ctrl-C that
  // abandons the command instead of the program.
  prismalux::LineEditor editor;
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    io.use_line_editor(&editor);
    prismalux::catch_interrupts();
    plots.interrupted = prismalux::interrupt_pending;
  }
  return prismalux::run_program(args, session);
}
