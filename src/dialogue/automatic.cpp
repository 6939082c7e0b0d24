// Mode 6: a calibration that finds its own lines in a lamp's line list.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "dialogue/calibrate.h"
#include "dialogue/calibration_questions.h"
#include "calibration/identify.h"
#include "calibration/identify_limits.h"
#include "calibration/identify_report.h"
#include "dialogue/identify_words.h"
#include "dialogue/measure.h"
#include "calibration/shipped_lists.h"
#include "console/line_editor.h"
#include "dialogue/plot.h"

namespace prismalux {
namespace {

void print_lists(Session& s) {
  s.io.print("Line lists (join several with \",\", e.g. Ne,Ar; or give a file whose first column is a wavelength in A):");
  for (const auto& l : shipped_lists()) {
    if (l.lines.empty()) continue;
    double lo = l.lines.front().wavelength, hi = lo;
    for (const auto& line : l.lines) lo = std::min(lo, line.wavelength), hi = std::max(hi, line.wavelength);
    char row[160];
    std::snprintf(row, sizeof row, "  %-4s %4zu lines  %7.1f - %7.1f A%s", l.name.c_str(), l.lines.size(), lo, hi,
                  l.absorption ? "  (absorption)" : "");
    s.io.print(row);
  }
}

// The list the user names; nothing when the answer is empty.
std::optional<LineList> ask_list(Session& s) {
  std::vector<std::string> names;
  for (const auto& l : shipped_lists()) names.push_back(l.name);
  for (;;) {
    if (s.io.interactive()) s.io.complete_next(Completion::ListsAndFiles, names);
    const std::string answer(trim(s.io.ask("Line list (Ne, Ar, Hg, ...; a file; ? lists): ")));
    if (answer.empty()) return std::nullopt;
    if (answer == "?") {
      print_lists(s);
      continue;
    }
    LineListRead read = load_line_lists(answer);
    if (read.list) return std::move(*read.list);
    s.io.print("Cannot use \"" + answer + "\": " + read.error + ".");
  }
}

// The highest value of y within `reach` of wavelength w (x increasing);
// the value nearest w when none is finite there.
double peak_near(const std::vector<double>& x, const std::vector<double>& y, double w, double reach) {
  const auto from = std::lower_bound(x.begin(), x.end(), w - reach);
  double best = -INFINITY;
  for (auto it = from; it != x.end() && *it <= w + reach; ++it) {
    const double v = y[static_cast<size_t>(it - x.begin())];
    if (std::isfinite(v)) best = std::max(best, v);
  }
  if (std::isfinite(best)) return best;
  const auto near = std::min<size_t>(static_cast<size_t>(std::lower_bound(x.begin(), x.end(), w) - x.begin()), x.size() - 1);
  return std::isfinite(y[near]) ? y[near] : 0;
}

// The spectrum in the proposed scale with the list's lines as ticks, each
// just above its own line's peak (so that they can be checked at any zoom),
// the identified ones in black and named.
void show_lines_window(Session& s, const Identification& id, const LineList& list, int channel,
                       const std::string& note = {}) {
  const Calibrated cal = apply_relation(s.ws.dat0, id.relation, true);
  const Eigen::Index n = cal.table.rows();
  std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  double top = -INFINITY, bottom = INFINITY;
  for (Eigen::Index i = 0; i < n; ++i) {
    x[static_cast<size_t>(i)] = cal.table(i, 0);
    y[static_cast<size_t>(i)] = cal.table(i, channel);
    if (std::isfinite(y[static_cast<size_t>(i)])) top = std::max(top, y[static_cast<size_t>(i)]), bottom = std::min(bottom, y[static_cast<size_t>(i)]);
  }
  if (n == 0 || !std::isfinite(top)) return;
  const double height = top > bottom ? top - bottom : 1;
  const double lo = x.front(), hi = x.back();
  std::vector<double> tx, ty, ix, iy, lx, ly;
  std::vector<std::string> names;
  // The list's other lines down to the faintest identified line of their
  // spectrum ("Ar II"): fainter ones, and spectra the lamp does not show,
  // would only fill the window with ticks.
  std::vector<std::pair<std::string, double>> faintest;
  for (const auto& l : list.lines) {
    if (std::none_of(id.lines.begin(), id.lines.end(),
                     [&](const IdentifiedLine& il) { return il.used() && il.wavelength == l.wavelength; }))
      continue;
    const double in = std::isfinite(l.intensity) ? l.intensity : 0;
    const std::string sp = spectrum_of(l);
    auto it = std::find_if(faintest.begin(), faintest.end(), [&](const auto& e) { return e.first == sp; });
    if (it == faintest.end()) faintest.push_back({sp, in});
    else it->second = std::min(it->second, in);
  }
  for (const auto& l : list.lines) {
    if (l.wavelength < std::min(lo, hi) || l.wavelength > std::max(lo, hi)) continue;
    const bool found = std::any_of(id.lines.begin(), id.lines.end(),
                                   [&](const IdentifiedLine& il) { return il.used() && il.wavelength == l.wavelength; });
    if (!found) {
      const auto it = std::find_if(faintest.begin(), faintest.end(), [&](const auto& e) { return e.first == spectrum_of(l); });
      if (it == faintest.end() || (std::isfinite(l.intensity) ? l.intensity : 0) < it->second) continue;
    }
    auto& vx = found ? ix : tx;
    auto& vy = found ? iy : ty;
    const double peak = peak_near(x, y, l.wavelength, 3 * std::fabs(hi - lo) / std::max<double>(1, static_cast<double>(n)));
    // From just above the peak (a tenth of its value, so that it shows on a
    // logarithmic axis too) up by a fixed part of the window.
    const double foot = peak + (peak > 0 ? std::min(0.1 * peak, 0.02 * height) : 0.02 * height);
    vx.insert(vx.end(), {l.wavelength, l.wavelength, NAN});
    vy.insert(vy.end(), {foot, foot + 0.06 * height, NAN});
    if (found) {
      lx.push_back(l.wavelength);
      ly.push_back(foot + 0.06 * height);
      names.push_back(l.name.empty() ? format_shortest(l.wavelength) : l.name);
    }
  }
  auto win = s.plots.open();
  // Beyond the valid range the scale is extrapolated: shaded.
  {
    const double a = id.relation(id.valid_min), b = id.relation(id.valid_max);
    const double v_lo = std::min(a, b), v_hi = std::max(a, b);
    if (v_lo > std::min(lo, hi)) win->shade(std::min(lo, hi), v_lo, "extrapolated");
    if (v_hi < std::max(lo, hi)) win->shade(v_hi, std::max(lo, hi), "extrapolated");
  }
  win->draw(x, y, channel == 2 ? Style::Green : channel == 3 ? Style::Blue : Style::Red);
  if (!tx.empty()) win->draw(tx, ty, Style::GreenDashed);
  if (!ix.empty()) win->draw(ix, iy, Style::Black);
  win->point_labels(lx, ly, names);
  win->set_yrange({bottom - 0.02 * height, top + 0.40 * height});
  win->title("Lines of " + list.name + " in the proposed wavelength scale");
  win->xlabel("Wavelength (A)");
  win->ylabel("Intensity");
  // (Built whole: a refusal's reason makes the caption as long as it needs.)
  char rms[32];
  std::snprintf(rms, sizeof rms, "%.3f", id.rms_px);
  win->caption((note.empty() ? "" : note + "\n") + std::to_string(id.used) + " lines identified (black ticks, named), order " +
               std::to_string(id.order) + ", RMS " + rms + " px\nthe list's other lines: dashed ticks");
  win->hint("q: close; L: logarithmic intensity; do the ticks sit on the peaks?");
  win->file_name(file_part(s.ws.name));
  win->show();
}

void print_quality(Session& s, const Identification& id, const std::string& list_name, bool table) {
  const double res = mean_slope(s.ws.dat0, id.relation);
  s.io.print("Spectral resolution (A/px): " + format_rounded(std::fabs(res), 3));
  if (table)
    for (const auto& row : identification_table(id, list_name)) s.io.print(row);
  note_degenerate(s, id.relation);
}

void window_of(Session& s, const Identification& id, const std::string& note = {},
               const std::string& question = "whether the polynomial is good") {
  std::vector<double> positions, wavelengths, residual;
  std::vector<char> used;
  std::vector<std::string> labels;
  int k = 0;
  for (const auto& l : id.lines) {
    positions.push_back(l.position);
    wavelengths.push_back(l.wavelength);
    residual.push_back(l.residual);
    used.push_back(l.used() ? 1 : 0);
    // The name holds the wavelength ("Ne I 5852"); a line without one shows it.
    labels.push_back(std::to_string(++k) + ": " + (l.name.empty() ? format_shortest(l.wavelength) : l.name));
  }
  // (The window lays the names out, leaving out those it cannot place
  // without overlap until the user zooms in.)
  show_calibration_window(s, {positions, wavelengths, residual, used, labels, id.relation, id.order, id.rms_angstrom,
                              mean_slope(s.ws.dat0, id.relation), std::make_pair(id.valid_min, id.valid_max), note,
                              id.rms_px, question});
}

// A calibration with its own lines (a calibration file of the same setup)
// is first looked for as it lies now, moved and stretched: the accepted
// identification when it is found; else the user is told it is refined as
// it is.
std::optional<Identification> try_reference(Session& s, const LineSearch& found, double xmin, double xmax,
                                            const LineList& list) {
  const auto& cal = s.ws.calibration;
  if (!cal || cal->relation.kind != Relation::Kind::Polynomial || !cal->refused.empty() ||
      std::count_if(cal->lines.begin(), cal->lines.end(), [](const CalibrationLine& l) { return l.used; }) < MIN_LINES)
    return std::nullopt;
  const LikeMatch m = match_reference(found, xmin, xmax, *cal);
  if (m.significant) {
    Identification id = reidentify(found, xmin, xmax, *cal, list, m);
    if (id.accepted) {
      s.io.print("The calibration's lines are found again: " + move_text(id) + ".");
      return id;
    }
  }
  s.io.print("The calibration's lines are not found again as they were (" + std::to_string(m.matched) + " of " +
             std::to_string(m.reference_lines) + "); refining it as it is.");
  return std::nullopt;
}

// At a terminal the best refused candidate is shown, marked, and may be
// kept: its file says it was refused, and it never counts as identified.
void offer_refused(Session& s, const Identification& id, const LineList& list, int channel) {
  if (!s.io.interactive() || id.used < 3 || !std::isfinite(id.rms_px)) return;
  std::string reason = refusal_reason(id.refusal);
  if (reason.empty()) reason = "no identification";
  const std::string note = "refused: " + reason;
  s.io.print("The best candidate (" + note + "):");
  for (const auto& row : identification_table(id, list.name)) s.io.print(row);
  window_of(s, id, note, "whether to use this refused candidate anyway");
  show_lines_window(s, id, list, channel, note);
  if (s.io.ask("Use it anyway? (y/n) ") != "y") {
    s.io.print("Not calibrated.");
    return;
  }
  Calibration c = identification_calibration(id, s.ws.dat0, s.ws.name, list, " (mode 6, kept although refused)");
  c.refused = reason;
  apply_calibration(s.ws, c, mean_slope(s.ws.dat0, c.relation));
  remember(s, c);
  s.io.print("Calibrated (" + note + "; kept anyway" +
             (valid_everywhere(id) ? "" : "; valid " + valid_range_text(id) + ", extrapolated beyond") + ")");
}

}  // namespace

void calibrate_automatic(Session& s) {
  s.marks.clear();
  if (s.ws.dat0.rows() == 0) {
    s.io.print("No spectrum is loaded: choose \"load new file\" (5) first.");
    return;
  }
  const std::vector<int> channels = choose_channels(s);
  auto list = ask_list(s);
  if (!list) return;

  IdentifyHint hint;
  if (s.ws.calibrated() && s.ws.calibration && s.io.ask("Refine the current calibration? (y/n) ") == "y") {
    hint.current = s.ws.calibration->relation;
    // The lines the user marked stay candidates of the refine, listed or
    // not (a line beyond the list's end): the arc's lines keep or refute them.
    std::vector<std::string> added;
    for (const CalibrationLine& l : s.ws.calibration->lines) {
      if (!l.used || !(l.wavelength > 0)) continue;
      const bool listed = std::any_of(list->lines.begin(), list->lines.end(),
                                      [&](const ListLine& k) { return std::fabs(k.wavelength - l.wavelength) < 0.5; });
      if (listed) continue;
      ListLine marked;
      marked.wavelength = l.wavelength;
      marked.name = l.name.empty() ? "marked " + format_rounded(l.wavelength, 2) : l.name;
      marked.comment = "marked in the calibration being refined";
      list->lines.push_back(marked);
      added.push_back(format_rounded(l.wavelength, 2));
    }
    if (!added.empty() && s.io.interactive()) {
      std::string which;
      for (size_t k = 0; k < added.size(); ++k) which += (k ? ", " : "") + added[k];
      s.io.print("Your marked line" + std::string(added.size() > 1 ? "s" : "") + " at " + which +
                 " A, not in the list, " + (added.size() > 1 ? "are" : "is") + " taken along.");
    }
  }
  while (!hint.current) {
    const std::string answer(trim(s.io.ask("Approximate range (A), e.g. 3800-7500 (Enter if unknown): ")));
    if (answer.empty()) break;
    if ((hint.range = parse_range(answer))) break;
    s.io.print("Please type the wavelengths at the two ends, e.g. 3800-7500, or press Enter.");
  }

  const ChannelLines lines = busiest_channel(s.ws.dat0, channels, list->absorption);
  if (channels.size() > 1) s.io.print("Channel " + std::to_string(lines.channel) + " (the most lines).");
  const auto [xmin, xmax] = raw_span(s.ws.dat0);
  std::optional<Identification> again;
  if (hint.current) again = try_reference(s, lines.found, xmin, xmax, *list);
  Identification id = again ? std::move(*again) : identify_detected(lines.found, xmin, xmax, *list, hint);
  if (!id.accepted) {
    const auto guess = guess_lamp(lines.found, xmin, xmax, shipped_lists(), list->name, hint);
    s.io.print(refusal_text(id, list->name, Advice::Menu, guess));
    if (s.io.interactive())
      if (const std::string untaken = untaken_lines_text(id, lines.found, *list); !untaken.empty()) s.io.print(untaken);
    offer_refused(s, id, *list, lines.channel);
    return;
  }
  for (const auto& row : identification_table(id, list->name)) s.io.print(row);
  window_of(s, id);
  show_lines_window(s, id, *list, lines.channel);

  bool toggled = false, told = false;
  for (;;) {
    const long m = id.used;
    s.io.print("Number of lines: " + std::to_string(m));
    if (s.io.interactive() && !told) {
      s.io.print("(Enter keeps order " + std::to_string(id.order) + "; dN leaves line N out of the fit, dN again takes it back.)");
      told = true;
    }
    const long top = std::min<long>(5, m - 1);
    const std::string answer = s.io.ask("Order of fitted polynom (<= " + std::to_string(top) + "): ");
    const std::string_view t = trim(answer);
    if (t.size() >= 2 && (t[0] == 'd' || t[0] == 'D')) {
      const auto k = parse_whole(t.substr(1));
      if (!k || *k < 1 || *k > static_cast<long long>(id.lines.size())) {
        s.io.print("There is no line " + std::string(t.substr(1)) + ".");
        continue;
      }
      IdentifiedLine& l = id.lines[static_cast<size_t>(*k - 1)];
      if (l.used() && m <= id.order + 1) {
        s.io.print("Line " + std::to_string(*k) + " cannot be left out: order " + std::to_string(id.order) + " needs " +
                   std::to_string(id.order + 1) + " lines.");
        continue;
      }
      l.use = l.used() ? LineUse::LeftOut : LineUse::Used;
      toggled = true;
      s.io.print("Line " + std::to_string(*k) + (l.used() ? " is in the fit again." : " is left out of the fit."));
      continue;
    }
    long long order = id.order;
    if (!t.empty()) {
      const auto o = parse_whole(t);
      if (!o || *o < 1 || *o > top) {
        s.io.print("Please type a whole number from 1 to " + std::to_string(top) + ", or dN to leave line N out (N from 1 to " +
                   std::to_string(id.lines.size()) + ").");
        continue;
      }
      order = *o;
    }
    // The table and the window again only when the fit changed: they are
    // on screen already.
    const bool changed = toggled || order != id.order;
    if (toggled) {
      fit_used_lines(id, static_cast<int>(order));
    } else if (order != id.order) {
      // A new order: the clipping and the adding of lines again.
      Identification again = refit_identification(lines.found, xmin, xmax, *list, id, static_cast<int>(order));
      if (again.used > 0) {
        if (!again.accepted) s.io.print("Note: with order " + std::to_string(order) + " " + refusal_reason(again.refusal) + ".");
        id = std::move(again);
      }
    }
    toggled = false;
    print_quality(s, id, list->name, changed);
    if (changed) window_of(s, id);
    if (s.io.ask("Is calibration polynom good? (y/n) ") != "n") break;
  }

  const Calibration c = identification_calibration(id, s.ws.dat0, s.ws.name, *list, " (mode 6)");
  apply_calibration(s.ws, c, mean_slope(s.ws.dat0, c.relation));
  remember(s, c);
  s.io.print(valid_everywhere(id) ? "Calibrated" : "Calibrated (valid " + valid_range_text(id) + "; extrapolated beyond)");
}

}  // namespace prismalux
