// What every command works with: the workspace, the console, the plot
// windows and the clock. Created once at start-up and passed down.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "base/workspace.h"
#include "calibration/calibration.h"
#include "plot/plot_window.h"

namespace prismalux {

// The last calibration accepted in this run, kept when other files are
// loaded, so that a lamp's dispersion can be applied to a star.
struct PreviousCalibration {
  Calibration calibration;
  int load = 0;  // Session::loads then
};

struct Session {
  Session(Workspace w, Console& console, PlotBackend& backend, Clock c)
      : ws(std::move(w)), io(console), plots(backend), clock(std::move(c)) {}

  Workspace ws;
  Console& io;
  PlotBackend& plots;
  Clock clock;
  int loads = 0;  // files loaded so far
  // A calibration was made (modes 1-4, 6, 7) and neither the spectrum nor
  // the calibration has been saved since.
  bool unsaved_calibration = false;
  // The lines measured so far in the calibration in progress (position in
  // px, label), marked in its later selection windows.
  std::vector<std::pair<double, std::string>> marks;
  std::optional<PreviousCalibration> previous;
};

}  // namespace prismalux
