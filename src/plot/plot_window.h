// The plotting facility every graph of the program is drawn through. One
// window at a time: open, draw, show (blocks until the user closes it).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace prismalux {

enum class Style {
  Black,        // solid lines
  Red,
  Green,
  Blue,
  Extra,        // solid line for a fourth or further channel
  RedDashed,    // border markers
  BlueDots,     // samples, not joined
  BlueCrosses,  // measured points, not joined
  GreenDashed,  // a fitted centre, a zero line
  GreyCrosses,  // points left out of a fit
};

struct MouseEvent {
  int button = 0;            // 1 left, 2 middle, 3 right
  std::optional<double> x;   // data coordinate; none outside the plotting area
  std::optional<double> y;   // likewise
};

using Range = std::pair<double, double>;  // lower, upper in data units
using DrawingHandle = int;
using MouseHandler = std::function<void(const MouseEvent&)>;

class PlotWindow {
 public:
  virtual ~PlotWindow() = default;

  // x and y have equal length. The window refers to them, not to a copy:
  // they must stay unchanged until the drawing is removed or show() returns.
  virtual DrawingHandle draw(std::span<const double> x, std::span<const double> y, Style style,
                             const std::string& label = {}) = 0;
  virtual void legend() = 0;
  virtual void title(const std::string& text) = 0;
  virtual void xlabel(const std::string& text) = 0;
  virtual void ylabel(const std::string& text) = 0;
  virtual void on_press(MouseHandler handler) = 0;
  virtual void on_release(MouseHandler handler) = 0;
  virtual Range xrange() const = 0;
  virtual Range yrange() const = 0;
  virtual void set_xrange(Range r) = 0;
  virtual void set_yrange(Range r) = 0;
  virtual void remove(DrawingHandle h) = 0;
  virtual void redraw() = 0;
  // Draws everything again (redraw() may draw only what moves with clicks).
  virtual void replot() { redraw(); }
  // Puts the window on screen and returns when the user has closed it.
  virtual void show() = 0;

  // What windows show besides the curves; a window that cannot show one of
  // these leaves it out.
  // Text in a box in a corner of the plotting area; lines end at '\n'.
  virtual void caption(const std::string&) {}
  // A band from x = from to x = to (data units) shaded in a colour of its own over the
  // whole height, behind the data (e.g. where a relation is extrapolated).
  virtual void shade(double /*from*/, double /*to*/, const std::string& /*label*/) {}
  // Text beside each point (x[i], y[i]).
  virtual void point_labels(std::span<const double>, std::span<const double>, const std::vector<std::string>&) {}
  // A second, lower panel on the same x axis (residuals); same rules as draw().
  virtual DrawingHandle draw_lower(std::span<const double>, std::span<const double>, Style) { return 0; }
  virtual void lower_ylabel(const std::string&) {}
  // What the user can do here, in the status line.
  virtual void hint(const std::string&) {}
  // The name of the file shown, for the title bar.
  virtual void file_name(const std::string&) {}
  // A picture of `values` (row y, column x at y * width + x; 0 to 1 from
  // dark to bright) over x = 0 .. width - 1 and y = 0 .. height - 1, behind
  // the curves (a camera frame).
  virtual void image(std::span<const float> /*values*/, long /*width*/, long /*height*/) {}
  // Clicks that the zoom or pan tool took (they set no border).
  virtual int tool_clicks() const { return 0; }
};

class PlotBackend {
 public:
  virtual ~PlotBackend() = default;
  // When set and true, a window being shown closes (Ctrl-C at a terminal).
  std::function<bool()> interrupted;
  // A new empty window. Where no window can be put on screen (no display),
  // one whose show() tells the user so and returns at once.
  virtual std::unique_ptr<PlotWindow> open() = 0;
};

// A window that cannot be shown: show() prints `reason` and returns.
std::unique_ptr<PlotWindow> unavailable_window(std::ostream& out, const std::string& reason);

// The on-screen windows, loaded from the plot library beside the program at
// the first window, so that nothing of the windowing system is loaded before
// a window is needed.
class LazyPlotBackend : public PlotBackend {
 public:
  explicit LazyPlotBackend(std::ostream& out) : out_(out) {}
  std::unique_ptr<PlotWindow> open() override;

 private:
  std::ostream& out_;
  std::unique_ptr<PlotBackend> backend_;
  std::string failure_;
};

// Wall-clock seconds with sub-second resolution.
using Clock = std::function<double()>;
double wall_clock();

}  // namespace prismalux
