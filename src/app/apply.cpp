#include "app/apply.h"


#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <thread>

#include "app/arguments.h"
#include "app/batch.h"
#include "calibration/calibration_file.h"
#include "calibration/line_names.h"
#include "calibration/shift.h"
#include "console/console.h"
#include "input/spectrum_file.h"
#include "output/export.h"

namespace prismalux {

const char* const kApplyUsage =
    "prismalux apply CAL FILE... [--shift zeroth|LINE] [--search PX] [--format csv|text|fits]\n"
    "                [--output-dir DIR] [--jobs N] [--force]\n";

namespace {

struct Options {
  std::string cal;
  std::vector<std::string> files;
  std::optional<std::string> shift;  // "zeroth", a wavelength or a line name
  double search = 25;                // px
  BatchOptions batch;
};

// The options, or a usage error in `error`.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  const auto split = split_arguments(args, {"--shift", "--search", "--format", "--output-dir", "--jobs"}, {"--force"}, error);
  if (!split) return std::nullopt;
  const std::vector<std::string>& plain = split->names;
  for (const auto& [name, value] : split->options) {
    if (name == "--shift") {
      o.shift = value;
    } else if (name == "--search") {
      const auto v = parse_decimal(value);
      if (!v || !(*v > 0) || !std::isfinite(*v)) {
        error = "--search takes a width in pixels greater than 0, not \"" + value + "\"";
        return std::nullopt;
      }
      o.search = *v;
    } else if (batch_option(name, value, o.batch, error)) {
      if (!error.empty()) return std::nullopt;
    }
  }
  if (plain.size() < 2) {
    error = plain.empty() ? "a calibration file and at least one spectrum are needed" : "no spectrum to calibrate";
    return std::nullopt;
  }
  o.cal = plain.front();
  o.files.assign(plain.begin() + 1, plain.end());
  if (o.batch.jobs == 0) o.batch.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return o;
}

// What the shift is measured on: the zeroth order (0 Å, a peak) or a line.
struct ShiftTarget {
  double wavelength = 0;  // Å
  std::string what;       // for messages
  bool zeroth = false;
};

std::string output_name(const Options& o, const std::string& file) {
  return output_in(o.batch.output_dir, default_base_name(file) + extension_of(o.batch.format));
}

// The wavelengths one pixel spans at pixel x, by the calibration (Å).
double pixel_width(const Calibration& cal, double x) { return std::fabs(cal.relation(x + 0.5) - cal.relation(x - 0.5)); }

// The calibration's own line (another wavelength, more than a pixel's worth
// from `wavelength`, measured as the same kind) whose place on the calibration's spectrum, moved as `relation` is,
// lies nearer the line found than `reference` does; nullptr when none.
const CalibrationLine* nearer_line(const Calibration& cal, const ShiftFit& fit, double reference, double wavelength) {
  const double found = fit.line->position;
  const double pixel = pixel_width(cal, reference);
  const CalibrationLine* best = nullptr;
  double best_distance = std::fabs(found - reference);
  for (const CalibrationLine& l : cal.lines) {
    if (!std::isfinite(l.shift_position) || l.shift_dip != fit.dip || std::fabs(l.wavelength - wavelength) <= pixel)
      continue;
    const double d = std::fabs(found - (l.shift_position + cal.relation.shift));
    if (d < best_distance) best = &l, best_distance = d;
  }
  return best;
}

// Why the line found at `found` may be the stored line's neighbour rather
// than the line itself; empty when it is the line. The neighbour's place
// tells: a line where that neighbour would be if `found` were the line
// confirms it, and one where the line would be if `found` were the
// neighbour casts doubt; with both or neither, only a move of less than
// half the way to the neighbour is taken.
std::string neighbour_doubt(const SpectrumTable& raw, const CalibrationLine& stored, const MeasuredLine& found,
                            bool dip, double reference) {
  const double n = stored.shift_neighbour, f = found.position, d = f - reference;
  if (!std::isfinite(n)) return {};
  const double tolerance = std::max(1.0, 0.5 * found.fwhm);
  const std::vector<double> around = lines_around(raw, f, dip);
  const auto line_at = [&](double x) {
    return std::any_of(around.begin(), around.end(), [&](double p) { return std::fabs(p - x) <= tolerance; });
  };
  const bool ahead = line_at(f + n), behind = line_at(f - n);
  if (ahead && !behind) return {};
  const std::string side = n > 0 ? "left" : "right";
  if (behind && !ahead)
    return "the line found at pixel " + format_rounded(f, 1) + " has a line " + format_rounded(std::fabs(n), 1) +
           " px " + side + " of it, as it has its neighbour on the calibration's spectrum";
  if (std::fabs(d) > std::fabs(n) / 2)
    return "the line found lies " + format_rounded(std::fabs(d), 1) + " px from pixel " + format_rounded(reference, 1) +
           ", more than half the way to its neighbour there (" + format_rounded(std::fabs(n), 1) + " px)";
  return {};
}

// True when the calibration holds shift positions, but none for its line
// at `wavelength` (within a pixel's worth at `predicted`).
bool unmeasured_line(const Calibration& cal, double wavelength, double predicted) {
  const double pixel = pixel_width(cal, predicted);
  bool any = false, held = false;
  for (const CalibrationLine& l : cal.lines) {
    any = any || std::isfinite(l.shift_position);
    held = held || (std::fabs(l.wavelength - wavelength) <= pixel && !std::isfinite(l.shift_position));
  }
  return any && held;
}

// What a line without a shift position is looked for as: a line of the
// calibration (within a pixel's worth) as the kind its other lines were
// found as, when they agree; any other line (a star's in a lamp's
// calibration) as a dip, or else a peak.
ShiftLook unstored_look(const Calibration& cal, double wavelength, double predicted) {
  const double pixel = pixel_width(cal, predicted);
  const bool held = std::any_of(cal.lines.begin(), cal.lines.end(),
                                [&](const CalibrationLine& l) { return std::fabs(l.wavelength - wavelength) <= pixel; });
  int peaks = 0, dips = 0;
  for (const CalibrationLine& l : cal.lines)
    if (std::isfinite(l.shift_position)) (l.shift_dip ? dips : peaks) += 1;
  if (!held || (peaks > 0) == (dips > 0)) return ShiftLook::Either;
  return dips ? ShiftLook::Dip : ShiftLook::Peak;
}

// One file: loaded, calibrated, written. Never throws but for the guard's
// kinds (not enough memory), which the caller turns into a failure.
Outcome calibrate_one(const Options& o, const Calibration& cal, const std::optional<ShiftTarget>& target,
                      const std::string& file, const std::string& output) {
  const std::string name = file;
  std::vector<std::string> notes;  // for the file's line
  if (auto stop = before_writing(name, output, o.batch.force, notes)) return *stop;
  LoadedSpectrum s = load_spectrum(file);
  if (!s.error.empty()) return {Outcome::Failed, name + ": " + s.error};
  // A text table whose first column is already a wavelength counts as
  // scaled, as the menu takes it.
  const bool wavelengths = file_kind(file) == FileKind::Text && wavelength_column(file, s.table);
  if (!o.batch.force && (s.scale || s.falling_scale || s.written_here || wavelengths))
    return {Outcome::Skipped, name + ": skipped, it has a wavelength scale already (--force calibrates it all the same)"};
  if (s.table.rows() > cal.rows)
    return {Outcome::Failed, name + ": " + std::to_string(s.table.rows()) + " rows, more than the " +
                                 std::to_string(cal.rows) + " of the calibration's spectrum (" + cal.source + ")"};
  // Shorter is allowed (a cropped or binned readout), and said.
  Relation relation = cal.relation;
  std::string how = ", from " + o.cal;
  if (target) {
    const auto predicted = position_of(relation, target->wavelength, (cal.xmin + cal.xmax) / 2);
    if (!predicted) return {Outcome::Failed, name + ": the calibration puts " + target->what + " at no position"};
    // Measured against the line as the same fit found it on the
    // calibration's own spectrum, when the file holds that; else against
    // where the relation puts it.
    const CalibrationLine* stored = stored_shift_line(cal, target->wavelength);
    // A line of the calibration that the same fit could not measure on the
    // calibration's own spectrum (a blend, a line on a brighter one's wing)
    // measures no shift on another.
    if (!stored && !target->zeroth && unmeasured_line(cal, target->wavelength, *predicted))
      return {Outcome::Failed, name + ": " + target->what + " measures no shift: on the calibration's own spectrum (" +
                                   cal.source + ") it could not be measured cleanly (a blend or a brighter line's wing)"};
    const double reference = stored ? stored->shift_position + relation.shift : *predicted;
    // The line as the kind it was found on the calibration's spectrum; the
    // zeroth order is a peak.
    const ShiftLook look = stored           ? (stored->shift_dip ? ShiftLook::Dip : ShiftLook::Peak)
                           : target->zeroth ? ShiftLook::Peak
                                            : unstored_look(cal, target->wavelength, *predicted);
    const ShiftFit fit = fit_line_near(s.table, reference, o.search, look);
    const std::string where = " px of pixel " + format_rounded(reference, 1);
    const std::string kind = stored ? (stored->shift_dip ? " (a dip)" : " (a peak)") : "";
    switch (fit.problem) {
      case ShiftFit::Problem::None: break;
      case ShiftFit::Problem::Outside:
        return {Outcome::Failed, name + ": " + target->what + " is predicted at pixel " + format_rounded(*predicted, 1) +
                                     ", outside the data"};
      case ShiftFit::Problem::Ambiguous:
        return {Outcome::Failed, name + ": " + target->what + " is ambiguous: a stronger line lies beside the one nearest pixel " +
                                     format_rounded(reference, 1)};
      case ShiftFit::Problem::Edge:
        return {Outcome::Failed, name + ": " + target->what + kind + " lies at the edge of the data, cut off"};
      case ShiftFit::Problem::Loose:
        return {Outcome::Failed, name + ": " + target->what + " is measured only to +-" +
                                     format_rounded(fit.loose_error, 2) + " px there (a blend or a brighter line's wing)"};
      case ShiftFit::Problem::Disagree:
        return {Outcome::Failed, name + ": the channels disagree on the position of " + target->what};
      case ShiftFit::Problem::NotFound:
        return {Outcome::Failed, name + ": " + target->what + kind + " not found within " + format_shortest(o.search) +
                                     where};
    }
    // A line found where the calibration holds another of its lines of the
    // same kind: that other line, not this one (this one too faint to be
    // found, or not there).
    if (!target->zeroth)
      if (const CalibrationLine* other = nearer_line(cal, fit, reference, target->wavelength)) {
        return {Outcome::Failed, name + ": " + target->what + " not found: the line nearest pixel " +
                                     format_rounded(reference, 1) + " is the calibration's " +
                                     format_shortest(other->wavelength) + " A"};
      }
    const double d = fit.line->position - reference;
    if (stored)
      if (const std::string doubt = neighbour_doubt(s.table, *stored, *fit.line, fit.dip, reference); !doubt.empty())
        return {Outcome::Failed, name + ": " + target->what + " not measured: " + doubt + ", so it may be that neighbour"};
    relation.shift += d;
    std::string amount = format_rounded(d, 3);
    if (amount == "-0.0") amount = "0.0";  // a shift that rounds to nothing has no sign
    notes.push_back("shift " + std::string(amount[0] == '-' ? "" : "+") + amount + " px on " + target->what);
    how += ", shifted by " + format_rounded(d, 3) + " px on " + target->what;
  }
  how = applied_how(cal, how + " (prismalux apply)");
  const auto [xlo, xhi] = raw_span(s.table);
  if (const DispersionCheck check = check_dispersion(relation, xlo, xhi); !check.ok())
    return {Outcome::Failed, name + ": " + check.why()};
  Calibrated c = apply_relation(s.table, relation, true);
  const Eigen::Index s_rows = s.table.rows();
  s.table.resize(0, 0);  // memory: one table per job at a time
  FitsHeader header;
  header.cards = std::move(s.cards);
  header.history = how;
  header.every_channel = true;
  const WriteStatus status = write_spectrum_file(c.table, c.res, o.batch.format, std::move(header), output);
  if (s_rows < cal.rows)
    notes.push_back(std::to_string(s_rows) + " rows, fewer than the " + std::to_string(cal.rows) +
                    " of the calibration's spectrum");
  return after_writing(status, name, output, {Outcome::Done, done_line(name, output, notes)});
}

}  // namespace

int run_apply(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  std::string usage_error;
  const auto options = parse(args, usage_error);
  if (!options) {
    err << "prismalux apply: " << usage_error << "\nUsage: " << kApplyUsage;
    return 2;
  }
  const Options& o = *options;
  const CalibrationRead read = read_calibration_file(o.cal);
  if (!read.calibration) {
    err << "prismalux apply: cannot use \"" << o.cal << "\": " << read.error << "\n";
    return 1;
  }
  const Calibration& cal = *read.calibration;
  if (!cal.refused.empty())
    err << "prismalux apply: note: " << o.cal << " was kept although its identification was refused (" << cal.refused
        << ")\n";

  std::optional<ShiftTarget> target;
  if (o.shift) {
    if (*o.shift == "zeroth") {
      const std::vector<double> zeros = positions_of(cal, 0.0, o.search);
      if (zeros.size() != 1) {
        err << "prismalux apply: --shift zeroth needs the one raw position where the calibration gives 0 A, but it "
            << (zeros.empty() ? "gives 0 A nowhere" : "gives 0 A at " + std::to_string(zeros.size()) + " positions")
            << " within its range (" << format_shortest(cal.xmin) << " to " << format_shortest(cal.xmax) << " px) +- "
            << format_shortest(o.search) << " px\n";
        return 1;  // the calibration cannot serve so: an unusable calibration
      }
      target = ShiftTarget{0.0, "the zeroth order", true};
    } else if (const auto v = parse_decimal(*o.shift); v && std::isfinite(*v) && *v > 0) {
      target = ShiftTarget{*v, format_shortest(*v) + " A", false};
    } else if (const auto readings = readings_of(*o.shift); !readings.empty()) {
      err << "prismalux apply: --shift " << *o.shift << " means " << readings[0] << " or " << readings[1]
          << "; give the full name (H-gamma) or a wavelength\n";
      return 2;
    } else if (const auto line = find_line(*o.shift)) {
      target = ShiftTarget{line->wavelength, std::string(line->name), false};
    } else {
      err << "prismalux apply: --shift takes zeroth, a wavelength in A or a line name, not \"" << *o.shift << "\"\n";
      return 2;
    }
  }

  std::vector<std::string> outputs;
  for (const auto& f : o.files) outputs.push_back(output_name(o, f));
  const Plan plan = plan_outputs(o.files, {o.cal}, std::move(outputs), o.batch.output_dir);
  const Summary summary = run_batch(
      o.files, o.batch.jobs, plan, [&](size_t i) { return calibrate_one(o, cal, target, o.files[i], plan.outputs[i]); }, out,
      err, progress);
  // Files not started after Ctrl-C are neither calibrated nor failed.
  out << summary.done << " calibrated, " << summary.failed << " failed, " << summary.skipped << " skipped";
  if (summary.not_started) out << ", " << summary.not_started << " not started";
  out << "\n";
  out.flush();
  return summary.failed ? 1 : 0;
}

}  // namespace prismalux
