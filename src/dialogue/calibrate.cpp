/*
 * Turns measured line positions in dat0 into a wavelength relation and fills dat from it, by
 * questions and answers with the user. Both calibrate and calibrate_n start with
 * begin_calibration, collect positions with measure_line and wavelengths with ask_wavelength, and
 * build a Calibration around a Relation. They end in the same order: shift positions are added,
 * apply_calibration writes the workspace, and remember keeps the result in the session. Neither
 * writes dat before that last stage, so a measurement that yields nothing ends the dialogue with
 * no new calibration.
 */
#include "dialogue/calibrate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <cmath>
#include <vector>

#include "dialogue/calibration_questions.h"
#include "calibration/dispersion.h"
#include "calibration/line_names.h"
#include "dialogue/measure.h"
#include "console/line_editor.h"
#include "calibration/polynomial_fit.h"
#include "calibration/shift.h"
#include "dialogue/plot.h"

namespace prismalux {

constexpr const char* kNotANumber = "Please type a number.";

// Has to run before a line is measured: it empties s.marks, which the modes then refill with the
// lines they accept. `channels` is set only when the result is true, so callers return at once on
// false.
bool begin_calibration(Session& s, std::vector<int>& channels) {
  s.marks.clear();
  if (s.ws.dat0.rows() == 0) {
    s.io.print("No spectrum is loaded: choose \"load new file\" (5) first.");
    return false;
  }
  plot(s, s.ws.dat0, std::nullopt, "Input data", false);
  channels = choose_channels(s);
  return true;
}

// `name` is written only when the answer matched a named line. A typed number, or a session that
// is not interactive, leaves it as the caller set it, so pass in an empty string.
double ask_wavelength(Session& s, std::string* name) {
  constexpr const char* kQuestion = "Wavelength of line (A): ";
  if (!s.io.interactive()) return s.io.ask_decimal(kQuestion, kNotANumber);
  for (;;) {
    s.io.complete_next(Completion::Words, line_name_words());
    const std::string answer = s.io.ask(kQuestion);
    // A number is tried before any name. One that is not finite falls through to the name lookups,
    // so the value returned here is finite.
    if (const auto v = parse_decimal(answer); v && std::isfinite(*v)) return *v;
    // Checked before find_line, so that a name with two meanings is asked again instead of being
    // settled silently. A list that is not empty must hold at least two readings, since both are
    // printed.
    if (const auto readings = readings_of(answer); !readings.empty()) {
      s.io.print(std::string(trim(answer)) + " means " + readings[0] + " or " + readings[1] +
                 ": type the line's full name (H-gamma), or the element and the wavelength (Hg 4358).");
      continue;
    }
    if (trim(answer) == "?") {
      s.io.print("Line names (wavelengths in air, A):");
      std::string row;
      for (const auto& l : named_lines()) {
        char item[40];
        std::snprintf(item, sizeof item, "%-12s %8.2f", l.name.c_str(), l.wavelength);
        // Keeps rows within 78 columns. With items of 21 characters and 4 blanks between them a
        // row grows to 21, 46 and 71; a fourth item would overrun, so the row is printed and a new
        // one begins.
        if (row.size() + std::strlen(item) > 78) s.io.print(row), row.clear();
        row += (row.empty() ? "" : "    ") + std::string(item);
      }
      if (!row.empty()) s.io.print(row);
      continue;
    }
    if (const auto line = find_line(answer)) {
      char text[64];
      std::snprintf(text, sizeof text, "%s: %.2f A", line->name.c_str(), line->wavelength);
      s.io.print(text);
      if (name) *name = line->name;
      return line->wavelength;
    }
    s.io.print("Please type a number or a line name (? lists them).");
  }
}

// The load counter is stored beside the calibration so that a later check can tell whether another
// file has been loaded since.
void remember(Session& s, const Calibration& c) {
  s.previous = PreviousCalibration{c, s.loads};
  s.unsaved_calibration = true;
}

void note_degenerate(Session& s, const Relation& wavelength) {
  if (!s.io.interactive()) return;
  const auto [xlo, xhi] = raw_span(s.ws.dat0);
  const DispersionCheck check = check_dispersion(wavelength, xlo, xhi);
  if (!check.ok()) s.io.print("Note: " + check.why());
}


// dat0 is only read, so a new calibration starts from the raw samples and not from an earlier
// result. ws.res is taken from apply_relation and not from `res`, because reversing the table
// changes the sign. The workspace gets its own copy of `c`.
void apply_calibration(Workspace& ws, const Calibration& c, std::optional<double> res) {
  Calibrated out = apply_relation(ws.dat0, c.relation, false, res);
  ws.dat.swap(out.table);
  ws.res = out.res;
  ws.history = c.how;
  ws.calibration = std::make_shared<const Calibration>(c);
}

void calibrate(Session& s, int n, bool zeroth) {
  std::vector<int> channels;
  if (!begin_calibration(s, channels)) return;

  const auto pos0 = measure_line(s, zeroth ? LineKind::ZerothOrder : LineKind::KnownLine, channels);
  if (!pos0) return;
  const double lambda0 = zeroth ? 0.0 : ask_wavelength(s);
  s.marks.push_back({*pos0, zeroth ? std::string("0th order") : format_shortest(lambda0) + " A"});

  double res, lambda1 = 0;
  if (n == 1) {
    res = s.io.ask_decimal("Spectral resolution (A/px): ", kNotANumber);
  } else {
    const auto pos1 = measure_line(s, LineKind::KnownLine, channels);
    if (!pos1) return;
    lambda1 = ask_wavelength(s);
    // This must come before the division below, which needs two distinct positions.
    if (*pos1 == *pos0) {
      s.io.print("Both lines are at the same position: no resolution follows from them. Not calibrated.");
      return;
    }
    // The sign is kept for the relation. Lines of 4000 and 6500 A at 100 and 600 px give 2500 /
    // 500 = 5 A/px; with the two wavelengths swapped it is -5, and the message still shows the
    // magnitude.
    res = (lambda1 - lambda0) / (*pos1 - *pos0);
    s.io.print("Spectral resolution (A/px): " + format_rounded(std::fabs(res), 3));
  }
  const char* how = n == 1   ? "linear from the 0th order and a typed resolution (mode 1)"
                    : zeroth ? "linear from the 0th order and 1 line (mode 2)"
                             : "linear through 2 lines (mode 3)";
  Calibration c = new_calibration(Relation::linear(*pos0, res, lambda0), s.ws.dat0, s.ws.name, how);
  c.lines.push_back({*pos0, NAN, lambda0, zeroth ? "0th order" : "", 0.0, true, {}});
  if (n == 2) c.lines.push_back({*pos0 + (lambda1 - lambda0) / res, NAN, lambda1, "", 0.0, true, {}});
  note_degenerate(s, c.relation);
  // The shift positions must be in `c` before the next two calls, since apply_calibration puts a
  // copy of it into the workspace.
  add_shift_positions(c, s.ws.dat0);
  apply_calibration(s.ws, c, res);
  remember(s, c);
  s.io.print("Calibrated");
}

namespace {

// The order question of the polynomial dialogue. It also takes "d N", which
// leaves line N out of the fit or takes it back: `toggled` is then N - 1.
struct OrderAnswer {
  std::optional<long long> order;
  std::optional<size_t> toggled;
};

// A plain whole number is tried first, then the letter form: "d3" gives toggled = 2. Requiring N
// >= 1 keeps the unsigned index from wrapping on "d0", which, like any other unreadable answer,
// leaves both members empty. The range against the number of lines is left to the caller.
OrderAnswer parse_order(const std::string& answer) {
  OrderAnswer a;
  a.order = parse_whole(answer);
  const std::string_view t = trim(answer);
  if (!a.order && t.size() >= 2 && (t[0] == 'd' || t[0] == 'D')) {
    const auto n = parse_whole(t.substr(1));
    if (n && *n >= 1) a.toggled = static_cast<size_t>(*n - 1);
  }
  return a;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // A residual of rounding is zero, not "-0.0000".
  if (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1)) return buf + 1;
  return buf;
}

}  // namespace

namespace {

// A fitted polynomial as a calibration's relation, evaluated the same way.
Relation relation_of(const Polynomial& p) {
  Relation r;
  // The scaled coefficients are meaningful only together with the shift and scale of the same fit,
  // so the three are taken as a set. The plain `coef` serves for printing only.
  r.coef.assign(p.scaled_coef.data(), p.scaled_coef.data() + p.scaled_coef.size());
  r.x0 = p.shift;
  r.scale = p.scale;
  return r;
}

}  // namespace

// The vectors in `v` run in parallel: index i is the same line in each, so they need equal
// lengths. Lines left out of the fit are still drawn and labelled, but do not count in the
// caption's number of lines.
void show_calibration_window(Session& s, const CalibrationView& v) {
  const size_t lines = v.positions.size();
  const auto [xlo, xhi] = raw_span(s.ws.dat0);
  const Eigen::VectorXd xx = Eigen::VectorXd::LinSpaced(100, xlo, xhi);
  Eigen::VectorXd pxx(100);
  for (int j = 0; j < 100; ++j) pxx[j] = v.relation(xx[j]);
  std::vector<double> px, wl;  // the lines in the fit
  for (size_t i = 0; i < lines; ++i)
    if (v.used[i]) px.push_back(v.positions[i]), wl.push_back(v.wavelengths[i]);
  const long m = static_cast<long>(px.size());
  auto win = s.plots.open();
  win->draw(px, wl, Style::BlueCrosses);
  s.marks.clear();
  win->draw({xx.data(), 100}, {pxx.data(), 100}, Style::Red);
  if (v.valid) {
    // A side is shaded only where the promised range ends inside the spectrum: a range of 200 to
    // 900 px on samples from 0 to 1000 shades 0-200 and 900-1000.
    if (v.valid->first > xlo) win->shade(xlo, v.valid->first, "extrapolated");
    if (v.valid->second < xhi) win->shade(v.valid->second, xhi, "extrapolated");
  }
  win->title("Calibration");
  win->xlabel("Possition (px)");
  win->ylabel("Wavelength (A)");
  // Every line labelled; the lines left out in grey, here and in the
  // residual panel.
  std::vector<double> rx, ry, ox, oy, orr;
  for (size_t i = 0; i < lines; ++i) {
    if (!v.used[i]) {
      ox.push_back(v.positions[i]), oy.push_back(v.wavelengths[i]), orr.push_back(v.residual[i]);
      continue;
    }
    rx.push_back(v.positions[i]);
    ry.push_back(v.residual[i]);
  }
  if (!ox.empty()) win->draw(ox, oy, Style::GreyCrosses);
  win->point_labels(v.positions, v.wavelengths, v.labels);
  const std::array<double, 2> zx = {xlo, xhi}, zy = {0, 0};
  win->draw_lower(zx, zy, Style::GreenDashed);
  win->draw_lower(rx, ry, Style::BlueCrosses);
  if (!ox.empty()) win->draw_lower(ox, orr, Style::GreyCrosses);
  win->lower_ylabel("Residual (A)");
  // The pixel RMS is the measured one when finite, else the RMS divided by the mean slope (0.25 A
  // at 5 A/px is 0.0500 px), else "-" when the slope is zero and the division impossible.
  win->caption((v.note.empty() ? "" : v.note + "\n") + "order " + std::to_string(v.order) + ", " + std::to_string(m) + (m == 1 ? " line" : " lines") +
               "    RMS " + fixed(v.rms, 4) + " A = " +
               (std::isfinite(v.rms_px) ? fixed(v.rms_px, 4) : v.res != 0 ? fixed(v.rms / std::fabs(v.res), 4) : "-") + " px" +
               (ox.empty() ? "" : "    " + std::to_string(ox.size()) + " left out (grey)"));
  win->hint("q: close, then answer on the console " + v.question);
  win->file_name(file_part(s.ws.name));
  win->show();
}

// Works in two loops: the first gathers lines, the second fits, shows and asks until the user
// accepts. Leaving a line out changes only its flag.
void calibrate_n(Session& s) {
  std::vector<int> channels;
  if (!begin_calibration(s, channels)) return;

  std::vector<double> positions, wavelengths;
  std::vector<std::string> names;
  do {
    const auto p = measure_line(s, LineKind::KnownLine, channels);
    if (!p) return;
    positions.push_back(*p);
    std::string name;
    wavelengths.push_back(ask_wavelength(s, &name));
    names.push_back(name);
    s.marks.push_back({*p, format_shortest(wavelengths.back()) + " A"});
  } while (s.io.ask("Add new line? (y/n) ") == "y");

  const size_t lines = positions.size();
  // Lines are flagged, not erased, so the N in dN names the same line throughout the dialogue and
  // can bring it back.
  std::vector<char> used(lines, 1);
  PolynomialFit fit;
  double res = 0;
  long long order = 0;
  bool told = false;
  do {
    std::vector<double> px, wl;  // the lines in the fit
    for (size_t i = 0; i < lines; ++i)
      if (used[i]) px.push_back(positions[i]), wl.push_back(wavelengths[i]);
    const long m = static_cast<long>(px.size());
    s.io.print("Number of lines: " + std::to_string(m));
    const std::string question = "Order of fitted polynom (<= " + std::to_string(m - 1) + "): ";
    OrderAnswer answer;
    for (;;) {
      answer = parse_order(s.io.ask(question));
      // The order stops at m - 1 because m lines determine at most m coefficients: 4 lines allow
      // orders 0 to 3.
      if (answer.toggled || (answer.order && *answer.order >= 0 && *answer.order <= m - 1)) break;
      if (s.io.interactive())
        s.io.print("Please type a whole number from 0 to " + std::to_string(m - 1) + ", or dN to leave line N out (N from 1 to " +
                   std::to_string(lines) + ").");
      else
        s.io.print("Please type a whole number from 0 to " + std::to_string(m - 1) + ".");
    }
    if (answer.toggled) {
      const size_t k = *answer.toggled;
      if (k >= lines) {
        s.io.print("There is no line " + std::to_string(k + 1) + ".");
      } else if (used[k] && m == 1) {
        // Keeps m at 1 or more, so that order 0 remains a valid answer and the RMS never divides
        // by zero.
        s.io.print("The last line in the fit cannot be left out.");
      } else {
        used[k] = !used[k];
        s.io.print("Line " + std::to_string(k + 1) + (used[k] ? " is in the fit again." : " is left out of the fit."));
      }
      // In this do-while, `continue` jumps to the condition, which is true; the next pass rebuilds
      // px and wl from the flags.
      continue;  // the lines now in the fit, and the question again
    }
    order = *answer.order;
    fit = fit_polynomial(px, wl, static_cast<int>(order));
    s.io.print("Quality of fit: " + format_e3(fit.rss.value_or(0.0)));

    const Relation relation = relation_of(fit.p);
    res = mean_slope(s.ws.dat0, relation);

    // How well the polynomial follows the lines: residuals, their RMS in Å
    // and in pixels, and the polynomial itself.
    std::vector<double> residual(lines);
    double sq = 0;
    for (size_t i = 0; i < lines; ++i) {
      residual[i] = wavelengths[i] - fit.p(positions[i]);
      if (used[i]) sq += residual[i] * residual[i];
    }
    const double rms = std::sqrt(sq / static_cast<double>(m));
    const std::string rms_text =
        "RMS of the residuals: " + fixed(rms, 4) + " A (" + (res != 0 ? fixed(rms / std::fabs(res), 4) : "-") + " px)";
    s.io.print("Spectral resolution (A/px): " + format_rounded(std::fabs(res), 3));
    s.io.print(rms_text);
    for (size_t i = 0; i < lines; ++i)
      s.io.print("  line " + std::to_string(i + 1) + ": " + fixed(positions[i], 2) + " px, " +
                 fixed(wavelengths[i], 2) + " A, fit " + fixed(fit.p(positions[i]), 2) + " A, residual " +
                 fixed(residual[i], 4) + " A" + (used[i] ? "" : " (left out)"));
    std::string coefficients = "Polynomial coefficients (highest power first):";
    for (Eigen::Index i = 0; i < fit.p.coef.size(); ++i) coefficients += " " + format_shortest(fit.p.coef[i]);
    s.io.print(coefficients);
    note_degenerate(s, relation);
    if (s.io.interactive() && m >= 2 && order == m - 1)
      s.io.print("Note: " + std::to_string(m) + " lines and order " + std::to_string(order) +
                 ": the polynomial passes through every line, so the RMS cannot show errors of measurement.");
    if (!told && lines > 1) {
      s.io.print("(To leave line N out of the fit, answer the order question with dN; dN again takes it back.)");
      told = true;
    }

    std::vector<std::string> labels;
    for (size_t i = 0; i < lines; ++i) labels.push_back(std::to_string(i + 1) + ": " + format_shortest(wavelengths[i]));
    // The view holds references to these locals, so it must not outlive this pass. The members not
    // given keep their defaults: no shading, no note, and a pixel RMS computed from rms and res.
    show_calibration_window(s, {positions, wavelengths, residual, used, labels, relation, order, rms, res});
    // Only "n" goes round again; any other answer accepts the fit just shown, and `fit`, `order`,
    // `res` and `used` carry it out of the loop.
    if (s.io.ask("Is calibration polynom good? (y/n) ") != "n") break;
  } while (true);

  const long used_lines = std::count(used.begin(), used.end(), 1);
  const std::string how = "polynomial of order " + std::to_string(order) + " through " +
                          std::to_string(used_lines) + (used_lines == 1 ? " line" : " lines") + " (mode 4)";
  const Relation relation = relation_of(fit.p);
  Calibration c = new_calibration(relation, s.ws.dat0, s.ws.name, how);
  double sq = 0;
  for (size_t i = 0; i < lines; ++i) {
    // Residuals are taken from the stored relation itself, so the saved figures describe what is
    // applied to the spectrum.
    const double r = wavelengths[i] - relation(positions[i]);
    // Left-out lines are recorded as well, with their flag and the reason, so the calibration
    // keeps the full list of measurements.
    c.lines.push_back({positions[i], NAN, wavelengths[i], names[i], r, used[i] != 0, used[i] ? "" : "left out (dN)"});
    if (used[i]) sq += r * r;
  }
  c.rms_angstrom = std::sqrt(sq / static_cast<double>(used_lines));
  c.rms_px = res != 0 ? c.rms_angstrom / std::fabs(res) : NAN;
  add_shift_positions(c, s.ws.dat0);
  apply_calibration(s.ws, c, res);
  remember(s, c);
  s.io.print("Calibrated");
}

}  // namespace prismalux
