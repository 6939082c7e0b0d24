// Test doubles: a plot backend that records what is drawn and plays scripted
// mouse events, and a harness that runs the console dialogue on strings.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/menu.h"
#include "calibration/line_list.h"
#include "dialogue/session.h"

namespace prismalux::testing {

struct ScriptedEvent {
  bool press = false;  // press, else release
  int button = 1;
  std::optional<double> x;
  double advance = 0;  // seconds the clock moves before the event
  bool tool = false;   // made while Zoom or Pan is on: taken by the tool
  std::optional<double> y = std::nullopt;
};

// A press and, `hold` seconds later, a release of `button` at x.
std::vector<ScriptedEvent> click(int button, std::optional<double> x, double hold = 0.1);
// A click at (x, y) of a frame's window.
std::vector<ScriptedEvent> click_at(int button, double x, double y);
// A click made while Zoom or Pan is on.
std::vector<ScriptedEvent> tool_click(int button, double x);
std::vector<ScriptedEvent> operator+(std::vector<ScriptedEvent> a, const std::vector<ScriptedEvent>& b);

struct Drawing {
  std::vector<double> x, y;
  Style style;
  std::string label;
  bool removed = false;
};

struct WindowRecord {
  std::vector<Drawing> drawings;
  std::string title, xlabel, ylabel;
  bool legend = false;
  int redraws = 0;
  std::optional<Range> xset, yset;  // last set ranges
  std::string caption, hint, file_name, lower_ylabel;
  std::vector<std::string> point_labels;
  std::vector<Range> shaded;  // bands shaded (extrapolated parts)
  std::vector<Drawing> lower;  // the lower panel
  int tool_clicks = 0;
  long image_width = 0, image_height = 0;  // a frame shown

  std::vector<const Drawing*> live(Style style) const;  // not removed, of that style
};

class ScriptedPlots : public PlotBackend {
 public:
  std::unique_ptr<PlotWindow> open() override;
  Clock clock() {
    return [this] { return now; };
  }

  double now = 1000.0;
  // Events for the windows to come, one list per window in the order they
  // are shown; a window without a list is closed at once.
  std::deque<std::vector<ScriptedEvent>> scripts;
  std::vector<WindowRecord> windows;
};

// Runs the whole program on `input` and keeps what it printed.
struct Harness {
  std::istringstream in;
  std::ostringstream out;
  Console io{in, out};
  ScriptedPlots plots;
  Session s{{}, io, plots, plots.clock()};

  explicit Harness(std::string input = {}) : in(std::move(input)) {}
  void input(const std::string& text) { in.str(text), in.clear(); }
  int run(const std::vector<std::string>& args) { return run_program(args, s); }
  std::string output() const { return out.str(); }
};

// A temporary folder removed with the object.
// A shipped list (or lists, "Ne,Ar") by name; a test failure when it
// cannot be read.
LineList list_of(const std::string& name);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string dir_;
};

}  // namespace prismalux::testing
