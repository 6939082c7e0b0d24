// Showing spectra: the view command and the border-selection plot.
#pragma once

#include <optional>
#include <string>

#include "dialogue/session.h"

namespace prismalux {

// Longest press-to-release time, in seconds, that counts as a click.
inline constexpr double MAX_CLICK = 0.5;
// Value of a border that has not been set.
inline constexpr double UNSET_BORDER = -10000000000.0;

// Draws the channels of `data` against column 0: only column `chI` (black)
// when given; else one channel in black, or every channel in its colour,
// labelled "Channel i", with a legend.
void draw_channels(PlotWindow& win, const SpectrumTable& data, std::optional<int> chI = std::nullopt);

// Shows `data`; with `manipulate` a left click sets the left border and a
// right click the right one. Returns (xmin, xmax) when the window is closed;
// a border never set is UNSET_BORDER.
Range plot(Session& s, const SpectrumTable& data, std::optional<int> chI = std::nullopt,
           const std::string& title = {}, bool manipulate = true);

// plot with selection on, and what else the window saw.
struct Selection {
  double left = UNSET_BORDER, right = UNSET_BORDER;
  int tool_clicks = 0;  // clicks taken by Zoom or Pan
  std::pair<Range, Range> view;  // the x and y ranges in view when the window was closed
  bool usable() const { return left < right; }
  // Why a selection is not usable, in a few words ("no border was marked"),
  // or empty when it is.
  std::string problem() const;
};
// `view`: the ranges to show at first (a zoom kept from an earlier window).
// The lines in s.marks are marked in a raw table's window.
Selection select_region(Session& s, const SpectrumTable& data, std::optional<int> chI, const std::string& title,
                        const std::optional<std::pair<Range, Range>>& view = std::nullopt);

// Menu "plot spectrum": the calibrated spectrum, or the raw one with a reminder.
void plot_spektrum(Session& s);

}  // namespace prismalux
