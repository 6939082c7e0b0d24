// Wavelength calibration of dat0 into dat.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/session.h"
#include "calibration/calibration.h"

namespace prismalux {

// Linear: wavelength = (x - pos0) * res + lambda0. The reference is the
// zeroth-order image (lambda0 = 0) when `zeroth`, else a known line; with
// n = 1 the resolution is typed in, with n = 2 it comes from a second line.
void calibrate(Session& s, int n = 1, bool zeroth = true);

// Polynomial of a chosen order through any number of measured lines.
void calibrate_n(Session& s);

// Mode 6: the lamp's lines identified in a line list, then the order
// question, the calibration window and the question whether it is good.
void calibrate_automatic(Session& s);

// What the calibration window shows: the lines (px, Å, residual Å, in the
// fit or not, their labels) and the relation through them.
struct CalibrationView {
  const std::vector<double>& positions;
  const std::vector<double>& wavelengths;
  const std::vector<double>& residual;
  const std::vector<char>& used;
  const std::vector<std::string>& labels;
  const Relation& relation;
  long long order = 0;
  double rms = 0;  // Å, of the lines in the fit
  double res = 0;  // Å/px, the mean slope
  // Where the relation is promised (px); beyond, it is extrapolated and
  // shaded. Nothing: no promise made.
  std::optional<std::pair<double, double>> valid = std::nullopt;
  std::string note = {};  // a first line of the caption ("refused: ...")
  // The RMS in px of the lines' own residuals in px, where they were
  // measured so (an identification); else rms / res.
  double rms_px = NAN;
  // What the console asks once the window is closed, for its hint.
  std::string question = "whether the polynomial is good";
};

// The calibration window; returns when the user has closed it.
void show_calibration_window(Session& s, const CalibrationView& view);

// Whether the calibration of an earlier spectrum can be offered for this one:
// one was accepted in this run on another loaded file, and this spectrum has
// as many rows as that one or fewer.
bool previous_calibration_applies(const Session& s);

// Why mode 5 is not offered, in one sentence.
std::string why_no_previous_calibration(const Session& s);

// Mode 5: that calibration applied to dat0, after an optional measurement of
// one known line that corrects a shift.
void calibrate_previous(Session& s);

// Mode 7: a calibration file applied to dat0, after an optional shift
// measured on a known line or on the zeroth order.
void calibrate_from_file(Session& s);

// dat from dat0 calibrated by `c` (the menu's way: the first three
// channels), with the given resolution or else the mean slope; reversed (and
// res made positive) when it is negative. The workspace keeps `c`.
void apply_calibration(Workspace& ws, const Calibration& c, std::optional<double> res = std::nullopt);

}  // namespace prismalux
