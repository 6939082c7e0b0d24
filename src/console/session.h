// What every command works with: the workspace, the console, the plot
// windows and the clock. Created once at start-up and passed down.
#pragma once

#include "console/console.h"
#include "console/workspace.h"
#include "plot/plot_window.h"

namespace prismalux {

struct Session {
  Workspace ws;
  Console& io;
  PlotBackend& plots;
  Clock clock;
};

}  // namespace prismalux
