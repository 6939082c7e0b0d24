// Plot windows on screen, with Qt 6 and QCustomPlot. The Qt application is
// created at the first window, so the console program starts without it.
#pragma once

#include <iosfwd>

#include "plot/plot_window.h"

namespace prismalux {

class QtPlotBackend : public PlotBackend {
 public:
  // Messages about a missing display go to `out`.
  explicit QtPlotBackend(std::ostream& out) : out_(out) {}
  std::unique_ptr<PlotWindow> open() override;

 private:
  std::ostream& out_;
};

}  // namespace prismalux

// Entry point for loading the library at run time (LazyPlotBackend).
extern "C" prismalux::PlotBackend* prismalux_make_plot_backend(std::ostream* out);
