#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "console/line_editor.h"
#include "app/menu.h"
#include "plot/plot_window.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  prismalux::Console io(std::cin, std::cout);
  prismalux::LazyPlotBackend plots(std::cout);
  prismalux::Session session{{}, io, plots, prismalux::wall_clock};
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto status = prismalux::command_line(args, std::cout, std::cerr)) return *status;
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
