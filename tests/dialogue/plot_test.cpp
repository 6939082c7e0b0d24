/*
 * Checks the spectrum windows: how clicks become borders and markers, how channels get colours,
 * labels and a legend, and which table and axis labels plot_spektrum picks. Scripted windows
 * record the drawings, including removed ones, so the tests read the result from that record
 * instead of a screen. A script of events must be queued before the window opens, and plot hands
 * back the two borders once the events have run. plot_spektrum prefers the calibrated table and
 * falls back to the raw one with a reminder.
 */
#include "dialogue/plot.h"

#include <gtest/gtest.h>

#include "dialogue/calibrate.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::click;
using testing::Harness;
using testing::ScriptedEvent;

SpectrumTable ramp(int rows, int channels) {
  SpectrumTable t(rows, channels + 1);
  for (int i = 0; i < rows; ++i) {
    t(i, 0) = i;
    // Channel 1 runs from 10 to 16 and channel 2 from 20 to 26, so a value tells its channel; row
    // 3 of channel 2 is 23. At least seven rows are needed to reach the full range.
    for (int c = 1; c <= channels; ++c) t(i, c) = c * 10 + (i % 7);
  }
  return t;
}

struct BorderCase {
  const char* name;
  std::vector<ScriptedEvent> events;
  double xmin, xmax;
  int vertical_markers;
  bool horizontal_marker;
};

TEST(BorderSelection, EventSequencesGiveBordersAndMarkers) {
  const double U = UNSET_BORDER;
  // A border is set at the release, and only within 0.5 s of the press and inside the plotting
  // area. The right border may lie at or left of the left one: both values come back as clicked,
  // but no horizontal line joins them.
  const BorderCase cases[] = {
      {"no click", {}, U, U, 0, false},
      {"left then right", click(1, 20.0) + click(3, 60.0), 20, 60, 2, true},
      {"right only", click(3, 60.0), U, 60, 1, false},
      {"left only", click(1, 20.0), 20, U, 1, false},
      {"right left of left", click(1, 50.0) + click(3, 30.0), 50, 30, 2, false},
      {"right at the left border", click(1, 50.0) + click(3, 50.0), 50, 50, 2, false},
      {"second left click moves the border", click(1, 20.0) + click(3, 60.0) + click(1, 25.0), 25, 60, 2, true},
      {"slow release ignored", click(1, 20.0) + click(3, 60.0, 0.6), 20, U, 1, false},
      {"release exactly at 0.5 s counts", click(3, 60.0, 0.5), U, 60, 1, false},
      {"middle click changes no border", click(1, 20.0) + click(2, 40.0), 20, U, 1, false},
      {"release without press ignored", {{false, 1, 20.0, 0}}, U, U, 0, false},
      {"click outside the plotting area", click(1, std::nullopt) + click(3, 60.0), U, 60, 1, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.plots.scripts.push_back(c.events);
    const auto [xmin, xmax] = plot(h.s, ramp(100, 1), std::nullopt, "Crop spectrum", true);
    EXPECT_EQ(xmin, c.xmin) << c.name;
    EXPECT_EQ(xmax, c.xmax) << c.name;
    const auto& w = h.plots.windows.at(0);
    const auto markers = w.live(Style::RedDashed);
    int vertical = 0;
    bool horizontal = false;
    for (const auto* m : markers) {
      // Equal x values mark a border line. For borders 50 and 50 a joining line would have no
      // length and be counted here as a third vertical one, so the expected 2 also rules it out.
      if (m->x[0] == m->x[1]) ++vertical;
      else horizontal = true;
    }
    EXPECT_EQ(vertical, c.vertical_markers) << c.name;
    EXPECT_EQ(horizontal, c.horizontal_marker) << c.name;
    EXPECT_EQ(w.title, "Crop spectrum") << c.name;
  }
}

TEST(BorderSelection, MarkersSpanTheViewShownAndKeepIt) {
  Harness h;
  // The user has zoomed: the view is what the window reports at the release.
  h.plots.scripts.push_back(click(1, 20.0) + click(3, 60.0));
  const SpectrumTable t = ramp(100, 1);  // y from 10 to 16
  plot(h.s, t);
  const auto& w = h.plots.windows.at(0);
  const auto markers = w.live(Style::RedDashed);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0]->x, (std::vector<double>{20, 20}));
  EXPECT_EQ(markers[0]->y, (std::vector<double>{10, 16}));
  EXPECT_EQ(markers[1]->x, (std::vector<double>{60, 60}));
  EXPECT_EQ(markers[2]->x, (std::vector<double>{20, 60}));
  // The joining line sits half way up the view: (10 + 16) / 2 = 13.
  EXPECT_EQ(markers[2]->y, (std::vector<double>{13, 13}));
  // Every accepted release rebuilt the markers and put the view back.
  EXPECT_EQ(w.redraws, 2);
  EXPECT_EQ(w.xset, (Range{0, 99}));
  EXPECT_EQ(w.yset, (Range{10, 16}));
  // The second release removed the marker at 20 drawn by the first and drew three new ones, so one
  // removed drawing remains in the record.
  EXPECT_EQ(std::count_if(w.drawings.begin(), w.drawings.end(), [](const auto& d) { return d.removed; }), 1);
}

TEST(BorderSelection, SelectionOffConnectsNothing) {
  Harness h;
  h.plots.scripts.push_back(click(1, 20.0) + click(3, 60.0));
  // The clicks are queued all the same, so unset borders show that they were ignored.
  const auto r = plot(h.s, ramp(100, 3), std::nullopt, "Input data", false);
  EXPECT_EQ(r, (Range{UNSET_BORDER, UNSET_BORDER}));
  EXPECT_TRUE(h.plots.windows[0].live(Style::RedDashed).empty());
}

TEST(DrawChannels, ColoursLabelsAndLegendByChannelCount) {
  const struct {
    int channels;
    std::optional<int> chI;
    std::vector<Style> styles;
    std::vector<std::string> labels;
    bool legend;
  } cases[] = {
      {1, {}, {Style::Black}, {""}, false},
      {2, {}, {Style::Red, Style::Green}, {"Channel 1", "Channel 2"}, true},
      {3, {}, {Style::Red, Style::Green, Style::Blue}, {"Channel 1", "Channel 2", "Channel 3"}, true},
      {4, {}, {Style::Red, Style::Green, Style::Blue, Style::Extra},
       {"Channel 1", "Channel 2", "Channel 3", "Channel 4"}, true},
      {3, 2, {Style::Black}, {""}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    const SpectrumTable t = ramp(10, c.channels);
    auto win = h.plots.open();
    draw_channels(*win, t, c.chI);
    const auto& w = h.plots.windows[0];
    ASSERT_EQ(w.drawings.size(), c.styles.size()) << c.channels;
    for (size_t i = 0; i < c.styles.size(); ++i) {
      EXPECT_EQ(w.drawings[i].style, c.styles[i]);
      EXPECT_EQ(w.drawings[i].label, c.labels[i]);
    }
    EXPECT_EQ(w.legend, c.legend);
    if (c.chI) {
      // Row 3 holds 23 in channel 2 and 13 in channel 1, so this fails if the wrong channel is
      // drawn.
      EXPECT_EQ(w.drawings[0].y[3], t(3, *c.chI));
    }
  }
}

TEST(PlotSpektrum, RawSpectrumWithReminderThenCalibrated) {
  Harness h("");
  h.s.ws.dat0 = ramp(10, 3);
  plot_spektrum(h.s);
  EXPECT_EQ(h.output(), "Calibrate spectrum!\n");
  ASSERT_EQ(h.plots.windows.size(), 1u);
  EXPECT_EQ(h.plots.windows[0].xlabel, "");
  EXPECT_EQ(h.plots.windows[0].ylabel, "Intensity");
  EXPECT_EQ(h.plots.windows[0].title, "");
  EXPECT_TRUE(h.plots.windows[0].legend);

  // The raw table stays loaded with three channels; the calibrated one has a single channel, so
  // the missing legend below shows which table was drawn.
  h.s.ws.dat = ramp(10, 1);
  h.s.ws.dat.col(0).array() += 4000;
  plot_spektrum(h.s);
  EXPECT_EQ(h.output(), "Calibrate spectrum!\n");  // no second reminder
  EXPECT_EQ(h.plots.windows[1].xlabel, "Wavelength (A)");
  EXPECT_EQ(h.plots.windows[1].drawings[0].x[0], 4000);
  EXPECT_FALSE(h.plots.windows[1].legend);
}

TEST(PlotSpektrum, WhereTheCalibrationIsExtrapolatedIsShaded) {
  // 100 px at 2 A/px from 4000 A, promised between px 20 and 90: shaded
  // 4000-4040 A and 4180-4198 A; a calibration that promises nothing (or
  // everywhere) shades nothing.
  for (const bool promise : {true, false}) {
    Harness h("");
    h.s.ws.dat0 = ramp(100, 1);
    Calibration c = new_calibration(Relation::linear(0, 2, 4000), h.s.ws.dat0, "lamp.fits", "test");
    // Pixels 20 and 90 map to 4000 + 2 * 20 = 4040 A and 4180 A; the last pixel is 99, hence 4198
    // A and not 4200 A.
    if (promise) c.valid = std::make_pair(20.0, 90.0);
    apply_calibration(h.s.ws, c);
    plot_spektrum(h.s);
    ASSERT_EQ(h.plots.windows.size(), 1u);
    const auto& shaded = h.plots.windows[0].shaded;
    if (!promise) {
      EXPECT_TRUE(shaded.empty());
      continue;
    }
    ASSERT_EQ(shaded.size(), 2u);
    EXPECT_DOUBLE_EQ(shaded[0].first, 4000);
    EXPECT_DOUBLE_EQ(shaded[0].second, 4040);
    EXPECT_DOUBLE_EQ(shaded[1].first, 4180);
    EXPECT_DOUBLE_EQ(shaded[1].second, 4198);
  }
}

TEST(PlotSpektrum, NothingLoadedOpensNoWindow) {
  Harness h("");
  plot_spektrum(h.s);
  EXPECT_EQ(h.output(), "Calibrate spectrum!\nNo spectrum is loaded: choose \"load new file\" (5) first.\n");
  EXPECT_TRUE(h.plots.windows.empty());
}

}  // namespace
}  // namespace prismalux
