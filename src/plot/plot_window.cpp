#include "plot/plot_window.h"

#include <ostream>

#include "base/library.h"

namespace prismalux {
namespace {

// Stands in for a window that cannot be shown: says why, and show() returns
// as if the user had closed the window at once.
class UnavailableWindow : public PlotWindow {
 public:
  UnavailableWindow(std::ostream& out, std::string reason) : out_(out), reason_(std::move(reason)) {}
  DrawingHandle draw(std::span<const double>, std::span<const double>, Style, const std::string&) override {
    return ++n_;
  }
  void legend() override {}
  void title(const std::string&) override {}
  void xlabel(const std::string&) override {}
  void ylabel(const std::string&) override {}
  void on_press(MouseHandler) override {}
  void on_release(MouseHandler) override {}
  Range xrange() const override { return {0, 1}; }
  Range yrange() const override { return {0, 1}; }
  void set_xrange(Range) override {}
  void set_yrange(Range) override {}
  void remove(DrawingHandle) override {}
  void redraw() override {}
  void show() override { out_ << reason_ << std::endl; }

 private:
  std::ostream& out_;
  std::string reason_;
  DrawingHandle n_ = 0;
};

}  // namespace

std::unique_ptr<PlotWindow> unavailable_window(std::ostream& out, const std::string& reason) {
  return std::make_unique<UnavailableWindow>(out, reason);
}

std::unique_ptr<PlotWindow> LazyPlotBackend::open() {
  // Tried again at every window until it loads: a failure may pass (a
  // memory limit at that moment).
  if (!backend_) {
    using Factory = PlotBackend* (*)(std::ostream*);
    std::string error;
    if (auto make = reinterpret_cast<Factory>(load_library_symbol("libprismalux_plot.so", "prismalux_make_plot_backend", error)))
      backend_.reset(make(&out_));
    else
      failure_ = "Plot windows are not available: " + error;
  }
  if (!backend_) return unavailable_window(out_, failure_);
  backend_->interrupted = interrupted;
  return backend_->open();
}

}  // namespace prismalux
