/*
 * Draws spectra in plot windows and turns mouse clicks into the two borders of a region. plot and
 * select_region both go through show_plot, which draws the data, installs the mouse handlers,
 * shows the window and afterwards reads what the handlers left in its local variables. A border
 * not yet clicked holds UNSET_BORDER, and Selection::problem puts an unusable pair into words.
 * plot_spektrum has its own simpler window without borders and shares only draw_channels with the
 * rest.
 */
#include "dialogue/plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <vector>

namespace prismalux {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// A view into the table, not a copy: the table must outlive it and keep its size. It also relies
// on each column lying contiguously in memory.
std::span<const double> column(const SpectrumTable& t, Eigen::Index c) {
  return {t.col(c).data(), static_cast<size_t>(t.rows())};
}

Style channel_style(int channel) {
  // This test has to come before the lookup, which counts from 0 while channels count from 1.
  if (channel > 3) return Style::Extra;
  switch (colors[channel - 1]) {
    case 'r': return Style::Red;
    case 'g': return Style::Green;
    default: return Style::Blue;
  }
}

}  // namespace

// A chosen channel or a lone one is drawn in black without a legend; colours and legend appear
// only when several channels share the window.
void draw_channels(PlotWindow& win, const SpectrumTable& data, std::optional<int> chI) {
  const auto x = column(data, 0);
  if (chI) {
    win.draw(x, column(data, *chI), Style::Black);
    return;
  }
  const int channels = channel_count(data);
  if (channels == 1) {
    win.draw(x, column(data, 1), Style::Black);
    return;
  }
  for (int i = 1; i <= channels; ++i)
    win.draw(x, column(data, i), channel_style(i), "Channel " + std::to_string(i));
  win.legend();
}

namespace {

// The window's axis labels and title bar: the data's own unit on x (the
// calibrated table is in Å, the raw one in pixels), the file's name on top.
void describe_window(Session& s, PlotWindow& win, const SpectrumTable& data) {
  // The address is compared, not the content: a copy of the calibrated table would be labelled in
  // pixels.
  win.xlabel(&data == &s.ws.dat ? "Wavelength (A)" : "Position (px)");
  win.ylabel("Intensity");
  win.file_name(file_part(s.ws.name));
}

// Either returned border may still be UNSET_BORDER. The click count and the final view are stored
// only when sel is given.
Range show_plot(Session& s, const SpectrumTable& data, std::optional<int> chI, const std::string& title,
                bool manipulate, Selection* sel, const std::optional<std::pair<Range, Range>>& view) {
  double time_onclick = 0;
  double xmin = UNSET_BORDER;
  double xmax = UNSET_BORDER;
  std::vector<DrawingHandle> figs;
  // Coordinates of the markers now drawn (at most two vertical lines and one
  // horizontal); the window refers to them until they are removed.
  std::array<std::array<double, 2>, 3> mx{}, my{};

  auto window = s.plots.open();
  PlotWindow& win = *window;
  draw_channels(win, data, chI);
  // The lines measured so far in this calibration: a dashed line and a label
  // at each, over the height of the data.
  std::vector<std::array<double, 2>> mark_x, mark_y;
  std::vector<double> label_x, label_y;
  std::vector<std::string> labels;
  if (manipulate && &data == &s.ws.dat0 && !s.marks.empty()) {
    // The height is taken over the channels on show, ignoring NaN and infinity. If no value is
    // finite, lo stays above hi and no marks are drawn.
    double lo = INFINITY, hi = -INFINITY;
    for (Eigen::Index c = chI ? *chI : 1; c <= (chI ? *chI : channel_count(data)); ++c)
      for (double v : data.col(c))
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    if (lo <= hi) {
      // The window refers to these elements, so the vectors must not reallocate while they grow;
      // reserving the full size prevents that.
      mark_x.reserve(s.marks.size());
      mark_y.reserve(s.marks.size());
      for (const auto& [at, label] : s.marks) {
        mark_x.push_back({at, at});
        mark_y.push_back({lo, hi});
        win.draw(mark_x.back(), mark_y.back(), Style::GreenDashed);
        label_x.push_back(at);
        label_y.push_back(hi);
        // Labels stand left and right of their lines in turn: an arrow
        // points at the line each belongs to.
        labels.push_back(labels.size() % 2 == 0 ? label + " \xe2\x86\x92" : "\xe2\x86\x90 " + label);
      }
      win.point_labels(label_x, label_y, labels);
    }
  }
  if (view) {
    win.set_xrange(view->first);
    win.set_yrange(view->second);
  }
  if (manipulate) {
    // The handlers capture local variables by reference, so they may run only while this function
    // does.
    win.on_press([&](const MouseEvent&) { time_onclick = s.clock(); });
    win.on_release([&](const MouseEvent& e) {
      // Zero means that no press was seen yet. A button held longer than MAX_CLICK sets no border,
      // which keeps drags apart from clicks.
      if (time_onclick == 0 || s.clock() - time_onclick > MAX_CLICK) return;
      if (!e.x) return;  // outside the plotting area: no border there
      // The ranges are saved before the markers change and put back after the redraw, so a click
      // does not move the user's view.
      const Range xr = win.xrange();
      const Range yr = win.yrange();
      if (e.button == 1) xmin = *e.x;
      if (e.button == 3) xmax = *e.x;
      // The old markers go before their coordinates are overwritten. Emptying figs also restarts
      // the slot number used by marker at 0; two borders and one bar fill the three slots at most.
      for (DrawingHandle h : figs) win.remove(h);
      figs.clear();
      const auto marker = [&](double x0, double x1, double y0, double y1) {
        const size_t k = figs.size();
        mx[k] = {x0, x1};
        my[k] = {y0, y1};
        figs.push_back(win.draw(mx[k], my[k], Style::RedDashed));
      };
      if (xmin > UNSET_BORDER) marker(xmin, xmin, yr.first, yr.second);
      if (xmax > UNSET_BORDER) marker(xmax, xmax, yr.first, yr.second);
      // The bar joins the borders only when they are in order: with 120 and 180 on a y range of 0
      // to 1000 it runs at 500 between them, with 180 and 120 it is missing.
      if (xmax > xmin && xmin > UNSET_BORDER) {
        const double mid = (yr.first + yr.second) / 2;
        marker(xmin, xmax, mid, mid);
      }
      win.redraw();
      win.set_xrange(xr);
      win.set_yrange(yr);
    });
  }
  if (!title.empty()) win.title(title);
  describe_window(s, win, data);
  win.hint(manipulate ? "Left click: left border    Right click: right border    q: close and go on"
                      : "q: close and go on");
  win.show();
  // Read after the window has been shown, so that a repeated selection can open with the view the
  // user left.
  if (sel) {
    sel->tool_clicks = win.tool_clicks();
    sel->view = {win.xrange(), win.yrange()};
  }
  return {xmin, xmax};
}

}  // namespace

Range plot(Session& s, const SpectrumTable& data, std::optional<int> chI, const std::string& title,
           bool manipulate) {
  return show_plot(s, data, chI, title, manipulate, nullptr, std::nullopt);
}

Selection select_region(Session& s, const SpectrumTable& data, std::optional<int> chI, const std::string& title,
                        const std::optional<std::pair<Range, Range>>& view) {
  Selection sel;
  const auto [left, right] = show_plot(s, data, chI, title, true, &sel, view);
  sel.left = left;
  sel.right = right;
  return sel;
}

std::string Selection::problem() const {
  const bool has_left = left > UNSET_BORDER, has_right = right > UNSET_BORDER;
  // Only a usable selection gives an empty text; measure_line relies on this when it capitalises
  // the first letter.
  if (usable()) return {};
  if (!has_left && !has_right)
    return tool_clicks ? "the clicks went to Zoom or Pan, which set no border (switch the tool off to mark borders)"
                       : "no border was marked";
  if (!has_right) return "only the left border was marked (a right click sets the right one)";
  return "the right border is not right of the left one";
}

void plot_spektrum(Session& s) {
  const Workspace& ws = s.ws;
  // Only a reminder: the raw spectrum is still drawn, over pixel positions.
  if (!ws.calibrated()) s.io.print("Calibrate spectrum!");
  const SpectrumTable& data = ws.calibrated() ? ws.dat : ws.dat0;
  if (data.rows() == 0) {
    s.io.print("No spectrum is loaded: choose \"load new file\" (5) first.");
    return;
  }
  auto win = s.plots.open();
  draw_channels(*win, data);
  if (ws.calibrated()) win->xlabel("Wavelength (A)");
  // Where the calibration is only extrapolated (beyond the lines that hold
  // it): shaded, as in the identification's windows.
  if (ws.calibrated() && ws.calibration && ws.calibration->valid) {
    const auto [lo, hi] = raw_span(data);
    // The valid range is in raw positions and is converted to wavelengths, which may come out in
    // falling order. If it maps to 4100 and 7000 A in data from 3800 to 7500 A, the shaded parts
    // are 3800 to 4100 and 7000 to 7500.
    const double a = (*ws.calibration)(ws.calibration->valid->first), b = (*ws.calibration)(ws.calibration->valid->second);
    const double from = std::min(a, b), to = std::max(a, b);
    // The inner limit keeps the shading within the data when the valid range lies wholly outside
    // it; then the whole spectrum is shaded.
    if (std::isfinite(from) && from > lo) win->shade(lo, std::min(from, hi), "extrapolated");
    if (std::isfinite(to) && to < hi) win->shade(std::max(to, lo), hi, "extrapolated");
  }
  win->ylabel("Intensity");
  win->file_name(file_part(ws.name));
  win->hint("q: close");
  win->show();
}

}  // namespace prismalux
