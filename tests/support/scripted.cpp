#include "support/scripted.h"

#include <gtest/gtest.h>

#include "calibration/shipped_lists.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace prismalux::testing {

LineList list_of(const std::string& name) {
  LineListRead r = load_line_lists(name);
  EXPECT_TRUE(r.list) << r.error;
  return r.list ? *r.list : LineList{};
}

std::vector<ScriptedEvent> click(int button, std::optional<double> x, double hold) {
  return {{true, button, x, 1.0}, {false, button, x, hold}};
}

std::vector<ScriptedEvent> click_at(int button, double x, double y) {
  return {{true, button, x, 1.0, false, y}, {false, button, x, 0.1, false, y}};
}

std::vector<ScriptedEvent> tool_click(int button, double x) {
  return {{true, button, x, 1.0, true}, {false, button, x, 0.1, true}};
}

std::vector<ScriptedEvent> operator+(std::vector<ScriptedEvent> a, const std::vector<ScriptedEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<const Drawing*> WindowRecord::live(Style style) const {
  std::vector<const Drawing*> out;
  for (const auto& d : drawings)
    if (!d.removed && d.style == style) out.push_back(&d);
  return out;
}

namespace {

class ScriptedWindow : public PlotWindow {
 public:
  ScriptedWindow(ScriptedPlots& owner, size_t index) : owner_(owner), index_(index) {}

  WindowRecord& rec() { return owner_.windows[index_]; }
  const WindowRecord& rec() const { return owner_.windows[index_]; }

  DrawingHandle draw(std::span<const double> x, std::span<const double> y, Style style,
                     const std::string& label) override {
    rec().drawings.push_back({{x.begin(), x.end()}, {y.begin(), y.end()}, style, label});
    return static_cast<DrawingHandle>(rec().drawings.size() - 1);
  }
  void legend() override { rec().legend = true; }
  void title(const std::string& t) override { rec().title = t; }
  void xlabel(const std::string& t) override { rec().xlabel = t; }
  void ylabel(const std::string& t) override { rec().ylabel = t; }
  void on_press(MouseHandler h) override { press_ = std::move(h); }
  void on_release(MouseHandler h) override { release_ = std::move(h); }
  Range xrange() const override { return xr_ ? *xr_ : data_range(true); }
  Range yrange() const override { return yr_ ? *yr_ : data_range(false); }
  void set_xrange(Range r) override { xr_ = rec().xset = r; }
  void set_yrange(Range r) override { yr_ = rec().yset = r; }
  void remove(DrawingHandle h) override { rec().drawings.at(static_cast<size_t>(h)).removed = true; }
  void redraw() override { ++rec().redraws; }
  void caption(const std::string& t) override { rec().caption = t; }
  void shade(double from, double to, const std::string&) override { rec().shaded.push_back({from, to}); }
  void point_labels(std::span<const double>, std::span<const double>, const std::vector<std::string>& l) override {
    rec().point_labels = l;
  }
  DrawingHandle draw_lower(std::span<const double> x, std::span<const double> y, Style style) override {
    rec().lower.push_back({{x.begin(), x.end()}, {y.begin(), y.end()}, style, {}});
    return static_cast<DrawingHandle>(rec().lower.size() - 1);
  }
  void lower_ylabel(const std::string& t) override { rec().lower_ylabel = t; }
  void hint(const std::string& t) override { rec().hint = t; }
  void file_name(const std::string& t) override { rec().file_name = t; }
  int tool_clicks() const override { return rec().tool_clicks; }
  void image(std::span<const float>, long width, long height) override {
    rec().image_width = width, rec().image_height = height;
  }

  void show() override {
    // The view is fixed when the window appears: later drawings (markers)
    // do not change it.
    xr_ = xrange();
    yr_ = yrange();
    if (owner_.scripts.empty()) return;
    const auto events = owner_.scripts.front();
    owner_.scripts.pop_front();
    for (const auto& e : events) {
      owner_.now += e.advance;
      if (e.tool) {
        rec().tool_clicks += e.press;
        continue;
      }
      const auto& handler = e.press ? press_ : release_;
      if (handler) handler({e.button, e.x, e.y});
    }
  }

 private:
  Range data_range(bool x) const {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& d : rec().drawings)
      for (double v : x ? d.x : d.y)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    return lo <= hi ? Range{lo, hi} : Range{0, 1};
  }

  ScriptedPlots& owner_;
  size_t index_;
  MouseHandler press_, release_;
  std::optional<Range> xr_, yr_;
};

}  // namespace

std::unique_ptr<PlotWindow> ScriptedPlots::open() {
  windows.emplace_back();
  return std::make_unique<ScriptedWindow>(*this, windows.size() - 1);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "prismalux-test-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string p = path(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace prismalux::testing
