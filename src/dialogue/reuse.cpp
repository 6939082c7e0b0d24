#include "dialogue/calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calibration/identify_report.h"
#include "calibration/calibration_file.h"
#include "calibration/shift.h"
#include "dialogue/calibration_questions.h"
#include "dialogue/measure.h"

namespace prismalux {
namespace {

// The shift (px) that puts the line measured in the spectrum onto
// `relation`: a known line whose wavelength is asked, or the zeroth order
// (0 Å). Nothing when the user abandons or no shift fits; the caller then
// ends the command.
std::optional<double> measure_shift(Session& s, const Calibration& c, LineKind kind) {
  const Relation& relation = c.relation;
  std::vector<int> channels;
  if (!begin_calibration(s, channels)) return std::nullopt;
  const auto pos = measure_line(s, kind, channels);
  if (!pos) return std::nullopt;
  const double lambda = kind == LineKind::KnownLine ? ask_wavelength(s) : 0.0;
  // The spectrum lies shifted on the detector: the shift d in pixels from
  // where the line was measured on the calibration's own spectrum, when
  // the calibration holds that; else with relation(pos - d) = lambda.
  const std::optional<double> stored = stored_shift_position(c, lambda);
  const auto at = stored ? std::optional<double>(*stored + relation.shift) : position_of(relation, lambda, *pos);
  if (!at) {
    s.io.print("No shift of the calibration puts that line at " + format_shortest(lambda) + " A. Not calibrated.");
    return std::nullopt;
  }
  const double d = *pos - *at;
  s.io.print("Shift: " + format_rounded(d, 3) + " px (" + format_rounded(lambda - relation(*pos), 3) +
             " A at the line)");
  return d;
}

// Applies the stored calibration `stored` (shifted by `d`) to dat0 (true
// when it did); with
// `whole`, only when it gives every sample one wavelength (a calibration
// file's relation folding back inside this spectrum is refused, as
// prismalux apply refuses it).
bool apply_stored(Session& s, const Calibration& stored, double d, const std::string& how, bool whole = false) {
  Relation relation = stored.relation;
  relation.shift += d;
  if (whole) {
    const auto [lo, hi] = raw_span(s.ws.dat0);
    if (const DispersionCheck check = check_dispersion(relation, lo, hi); !check.ok()) {
      s.io.print("Cannot calibrate with it: " + check.why() + " Not calibrated.");
      return false;
    }
  }
  const double res = mean_slope(s.ws.dat0, relation);
  s.io.print("Spectral resolution (A/px): " + format_rounded(std::fabs(res), 3));
  note_degenerate(s, relation);
  Calibration applied = new_calibration(relation, s.ws.dat0, s.ws.name, how);
  applied.lines = stored.lines;
  applied.rms_angstrom = stored.rms_angstrom, applied.rms_px = stored.rms_px;
  applied.refused = stored.refused;
  if (stored.valid) {
    // The promise moves with the spectrum, inside its positions.
    const double a = std::max(stored.valid->first + d, applied.xmin), b = std::min(stored.valid->second + d, applied.xmax);
    if (a < b) applied.valid = std::make_pair(a, b);
  }
  apply_calibration(s.ws, applied, res);
  if (s.io.interactive() && applied.valid && (applied.valid->first > applied.xmin || applied.valid->second < applied.xmax)) {
    s.io.print("Calibrated (valid " + valid_range_text(relation, applied.valid->first, applied.valid->second) +
               "; extrapolated beyond)");
  } else {
    s.io.print("Calibrated");
  }
  return true;
}

}  // namespace

bool previous_calibration_applies(const Session& s) {
  return s.previous && s.previous->load != s.loads && s.ws.dat0.rows() > 0 &&
         s.ws.dat0.rows() <= s.previous->calibration.rows;
}

std::string why_no_previous_calibration(const Session& s) {
  if (!s.previous) return "Mode 5 applies the last calibration of this run to another spectrum, and none was made yet.";
  if (s.ws.dat0.rows() == 0) return "Mode 5 needs a loaded spectrum.";
  if (s.previous->load == s.loads)
    return "Mode 5 applies the last calibration to another spectrum; it was made on this one (" +
           s.previous->calibration.source + ").";
  return "The spectrum has " + std::to_string(s.ws.dat0.rows()) + " rows, more than the " +
         std::to_string(s.previous->calibration.rows) + " of the spectrum the last calibration was made on (" +
         s.previous->calibration.source + "), so mode 5 does not apply.";
}

void calibrate_previous(Session& s) {
  const Calibration c = s.previous->calibration;
  double shift = 0;
  std::string how;
  if (s.io.ask("Correct a shift by measuring one known line? (y/n) ") == "y") {
    const auto d = measure_shift(s, c, LineKind::KnownLine);
    if (!d) return;
    shift = *d;
    how += ", shifted by " + format_rounded(shift, 3) + " px";
  }
  apply_stored(s, c, shift, applied_how(c, how + " (mode 5)"));
}


void calibrate_from_file(Session& s) {
  const std::string file = s.io.ask_file_name("Calibration file: ");
  if (file.empty()) return;
  const CalibrationRead read = read_calibration_file(file);
  if (!read.calibration) {
    s.io.print("Cannot use \"" + file + "\": " + read.error + ". Not calibrated.");
    return;
  }
  const Calibration& c = *read.calibration;
  if (!c.refused.empty())
    s.io.print("Note: this calibration was kept although its identification was refused (" + c.refused + ").");
  if (s.ws.dat0.rows() == 0) {
    s.io.print("No spectrum is loaded: choose \"load new file\" (5) first.");
    return;
  }
  if (s.ws.dat0.rows() > c.rows) {
    s.io.print("The spectrum has " + std::to_string(s.ws.dat0.rows()) + " rows, more than the " + std::to_string(c.rows) +
               " of the spectrum the calibration was made on (" + c.source + "). Not calibrated.");
    return;
  }
  const std::string answer = s.io.ask("Correct a shift? (l: measure a known line / z: the zeroth order / n) ");
  double shift = 0;
  std::string how = ", from " + file;
  if (answer == "l" || answer == "z") {
    const auto d = measure_shift(s, c, answer == "l" ? LineKind::KnownLine : LineKind::ZerothOrder);
    if (!d) return;
    shift = *d;
    how += ", shifted by " + format_rounded(shift, 3) + " px";
  }
  if (apply_stored(s, c, shift, applied_how(c, how + " (mode 7)"), true)) remember(s, *s.ws.calibration);
}

}  // namespace prismalux
