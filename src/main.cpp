#include <iostream>
#include <string>
#include <vector>

#include "console/menu.h"
#include "plot/plot_window.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  prismalux::Console io(std::cin, std::cout);
  prismalux::LazyPlotBackend plots(std::cout);
  prismalux::Session session{{}, io, plots, prismalux::wall_clock};
  std::vector<std::string> args(argv + 1, argv + argc);
  return prismalux::run_program(args, session);
}
