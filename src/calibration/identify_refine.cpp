#include "calibration/identify_steps.h"

#include <algorithm>
#include <optional>
#include <string>

namespace prismalux::identify_steps {

ExpectedHeights::ExpectedHeights(const Search& s, const std::vector<Pair>& seen) : s_(s), any_seen_(!seen.empty()) {
  std::vector<std::pair<std::string, std::vector<double>>> ratios;
  for (const auto& p : seen) {
    const ListLine& l = s.list.lines[static_cast<size_t>(p.line)];
    if (!(l.intensity > 0)) continue;
    const std::string sp = spectrum_of(l);
    auto it = std::find_if(ratios.begin(), ratios.end(), [&](const auto& e) { return e.first == sp; });
    if (it == ratios.end()) it = ratios.insert(ratios.end(), {sp, {}});
    it->second.push_back(s.peaks[static_cast<size_t>(p.peak)].height / l.intensity);
  }
  for (auto& [sp, v] : ratios) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    per_spectrum_.push_back({sp, v[v.size() / 2]});
  }
}

double ExpectedHeights::operator()(size_t j) const {
  const ListLine& l = s_.list.lines[j];
  if (!(l.intensity > 0)) return NAN;
  const std::string sp = spectrum_of(l);
  const auto it = std::find_if(per_spectrum_.begin(), per_spectrum_.end(), [&](const auto& e) { return e.first == sp; });
  if (it == per_spectrum_.end()) return any_seen_ ? 0.0 : NAN;
  return it->second * l.intensity;
}

// List lines near which another list line that the lamp shows as bright
// (a tenth of the height or more) lies within one line width, where `curve`
// puts them: their detected lines are blends whose centre is pulled, and
// they are not fitted. What the lamp shows: the heights of the detected
// lines of `seen` over their list intensities, per spectrum ("Ar II"); a
// spectrum none of whose lines is seen is not lit; without intensities,
// every neighbour counts. Lines only to be matched (ListLine::searched)
// neither blend nor are blended: their intensities come from other lamps,
// and faint ones would take real lines out of the fit.
std::vector<char> blended(const Search& s, const Curve& curve, const std::vector<Pair>& seen) {
  const ExpectedHeights expected(s, seen);
  std::vector<char> out(s.waves.size(), 0);
  const double xc = 0.5 * (s.xmin + s.xmax);
  const double width = s.fwhm * std::fabs(slope_at(curve, xc));
  for (size_t j = 0; j < s.waves.size(); ++j) {
    for (size_t k = j + 1; k < s.waves.size() && s.waves[k] - s.waves[j] < width; ++k) {
      if (!s.list.lines[j].searched || !s.list.lines[k].searched) continue;
      const double ij = expected(j), ik = expected(k);
      const bool unknown = !std::isfinite(ij) || !std::isfinite(ik);
      if (unknown || (ik > 0 && ik >= 0.1 * ij)) out[j] = 1;
      if (unknown || (ij > 0 && ij >= 0.1 * ik)) out[k] = 1;
    }
  }
  return out;
}

// A detected line half as wide again as the lines' median: two lines (one
// perhaps not in the list) seen as one, whose centre is no line's.
bool too_wide(const Search& s, const Pair& pr) { return s.peaks[static_cast<size_t>(pr.peak)].fwhm > 1.5 * s.fwhm; }

double information(const Search& s, const Fitted& g, int terms) {
  std::vector<double> v(g.loo_px.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const double err = s.peaks[static_cast<size_t>(g.pairs[i].peak)].error;
    v[i] = std::fabs(g.loo_px[i]) /
           std::sqrt((std::isfinite(err) ? err * err : 1.0) + std::pow(POSITION_ERROR_FLOOR * s.pixel, 2));
  }
  if (v.empty()) return INFINITY;
  std::vector<double> sorted = v;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double cap = 5 * MAD_TO_SIGMA * sorted[sorted.size() / 2];
  double sq = 0;
  for (double e : v) sq += std::min(e, cap) * std::min(e, cap);
  const double n = static_cast<double>(v.size());
  return n * std::log(std::max(sq / n, 1.0)) + terms * std::log(n);
}

// The fit of `pairs` with the order given (`requested` > 0) or chosen, and
// clipped: the line whose scaled leave-one-out residual (z) is largest
// beyond 3 times their RMS goes, one at a time, at most 20 % of the lines
// (their list lines go to `gone`).
Fitted ordered_fit(const Search& s, const std::vector<Pair>& pairs, int requested, std::vector<int>& gone) {
  // Never more than the lines support: a parabola from 5 lines, a cubic
  // from 8, order 4 from 12, 5 from 16. (Orders 6 and 7, from 40 and 56
  // lines, swung by 1.7 and 9 px between the lines of synthetic lamps whose
  // relation is smooth: the information criterion took them for blends
  // they absorbed.)
  const size_t n_pairs = pairs.size();
  const int max_order = n_pairs < 5 ? 1 : n_pairs < 8 ? 2 : n_pairs < 12 ? 3 : n_pairs < 16 ? 4 : MAX_ORDER;
  auto clipped_fit = [&](int order) {
    Fitted g = fit_pairs(s, pairs, order);
    for (size_t k = 0; k < pairs.size() / 5; ++k) {
      size_t worst = 0;
      for (size_t i = 1; i < g.pairs.size(); ++i)
        if (std::fabs(g.z[i]) > std::fabs(g.z[worst])) worst = i;
      if (!(std::fabs(g.z[worst]) > 3 * g.z_rms) || g.pairs.size() <= static_cast<size_t>(order) + 3) break;
      gone.push_back(g.pairs[worst].line);
      std::vector<Pair> fewer = g.pairs;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(worst));
      g = fit_pairs(s, fewer, order);
    }
    return g;
  };
  if (requested > 0) return clipped_fit(std::min(requested, std::max(1, static_cast<int>(pairs.size()) - 2)));
  // The order: scored by the leave-one-out residuals (each divided by its
  // line's error, so that the precise lines decide), all orders judged on
  // the same lines before clipping; the end lines' leave-one-out residuals
  // show how an order extrapolates. A residual beyond 5 times their median
  // spread counts as that much (a blend does not choose the order).
  // Of the orders, the one with the least Bayesian information criterion
  // of their scores (information): one order more must earn its term, more
  // from a few lines than from many (a fixed margin of 10 % asked as much
  // of 60 lines as of 8).
  int order = 1;
  double least_bic = INFINITY;
  for (int o = 1; o <= max_order; ++o) {
    const double bic = information(s, fit_pairs(s, pairs, o), o + 1);
    if (bic < least_bic - 1e-9) least_bic = bic, order = o;
  }
  return clipped_fit(order);
}

// A relation that bends where no polynomial follows (a detector's seam)
// leaves residuals above what the gate accepts (promised_rms): of the runs of lines that leave out some at either end (in steps
// of a twentieth of them, up to 45 % a side), the one that spans most
// pixels with an RMS below it, while at least MIN_LINES + 2 lines remain.
// The valid range then stops where the relation holds.
Fitted trim_ends(const Search& s, Fitted f, std::vector<int>& gone) {
  const double most_rms = promised_rms(s, f);
  if (f.rms_px <= most_rms || f.pairs.size() <= static_cast<size_t>(MIN_LINES) + 2) return f;
  std::vector<Pair> by_position = f.pairs;
  const auto at = [&](const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; };
  std::sort(by_position.begin(), by_position.end(), [&](const Pair& a, const Pair& b) { return at(a) < at(b); });
  const size_t n = by_position.size();
  const size_t step = std::max<size_t>(1, n / 20), most = n * 45 / 100;
  std::optional<Fitted> best;
  std::vector<int> best_gone;
  double best_span = 0;
  for (size_t left = 0; left <= most; left += step)
    for (size_t right = 0; right <= most; right += step) {
      if (n - left - right < static_cast<size_t>(MIN_LINES) + 2) continue;
      const double span = at(by_position[n - 1 - right]) - at(by_position[left]);
      if (span <= best_span) continue;
      const std::vector<Pair> run(by_position.begin() + static_cast<std::ptrdiff_t>(left),
                                  by_position.end() - static_cast<std::ptrdiff_t>(right));
      std::vector<int> run_gone;
      Fitted g = ordered_fit(s, run, s.requested_order, run_gone);
      if (g.rms_px > most_rms) continue;
      best = std::move(g), best_gone = std::move(run_gone), best_span = span;
    }
  if (!best) return f;
  gone.insert(gone.end(), best_gone.begin(), best_gone.end());
  return *best;
}

// The used lines of the largest group that no gap of more than MAX_GAP of
// the spectrum splits, refitted: across a wide gap without lines nothing
// confirms that both sides belong to one relation (a dense list fits a
// few lines beyond it in many ways).
Fitted largest_group(const Search& s, Fitted f, std::vector<int>& gone) {
  std::vector<Pair> by_position = f.pairs;
  const auto at = [&](const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; };
  std::sort(by_position.begin(), by_position.end(), [&](const Pair& a, const Pair& b) { return at(a) < at(b); });
  const double gap = MAX_GAP * (s.xmax - s.xmin);
  size_t best_first = 0, best_end = 0;
  for (size_t first = 0; first < by_position.size();) {
    size_t end = first + 1;
    while (end < by_position.size() && at(by_position[end]) - at(by_position[end - 1]) <= gap) ++end;
    if (end - first > best_end - best_first) best_first = first, best_end = end;
    first = end;
  }
  if (best_end - best_first == by_position.size() || best_end - best_first < 3) return f;
  const std::vector<Pair> kept(by_position.begin() + static_cast<std::ptrdiff_t>(best_first),
                               by_position.begin() + static_cast<std::ptrdiff_t>(best_end));
  return ordered_fit(s, kept, s.requested_order, gone);
}

// Each end of a solution must stand on its own: the used lines in the
// outer END_BLOCK of its span (at least three) must match more often than
// the detected lines there would match the list's lines there (of the
// lamp shows, shown_lines) by chance (within w = max(3 RMS, 0.1 px)),
// below END_CHANCE. An end that does not
// is taken off, and the next looked at: a bent polynomial fits a few lines
// of a dense list beyond where it is known in many ways.
Fitted confirm_ends(const Search& s, Fitted f, std::vector<int>& gone) {
  const auto at = [&](const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; };
  // First the outermost lines one by one: each must be predicted by the
  // others, certainly and rightly (within MATCH_FWHM of the width, or 3
  // RMS), or alone (predicted_alone: as growth to the lamp's reach takes a
  // line). A line alone beyond a gap
  // decides the curve there by itself and is not confirmed by anything;
  // a relation of order 5 predicts no line beyond the others to a third of
  // a width, and asking that peeled the ends of real arcs line by line.
  for (int round = 0; round < 40 && f.pairs.size() > static_cast<size_t>(MIN_LINES); ++round) {
    std::vector<Pair> by_position = f.pairs;
    std::sort(by_position.begin(), by_position.end(), [&](const Pair& a, const Pair& b) { return at(a) < at(b); });
    bool cut = false;
    for (int side = 0; side < 2 && !cut; ++side) {
      const Pair end = side == 0 ? by_position.front() : by_position.back();
      std::vector<Pair> rest(by_position.begin() + (side == 0 ? 1 : 0), by_position.end() - (side == 0 ? 0 : 1));
      const int order = std::min(f.order, std::max(1, static_cast<int>(rest.size()) - 3));
      const Fitted g = fit_pairs(s, rest, order);
      std::optional<Fitted> next;
      if (rest.size() >= static_cast<size_t>(order) + 5) next = fit_pairs(s, rest, order + 1);
      const double x = at(end);
      const double tol = std::max(MATCH_FWHM * s.fwhm, 3 * g.rms_px);
      const double off = (s.waves[static_cast<size_t>(end.line)] - g.p(x)) / (g.p(x + 0.5) - g.p(x - 0.5));
      const bool certain = certain_tolerance(g, next ? &*next : nullptr, x, tol, 0) > 0;
      if (certain && std::fabs(off) <= tol) continue;
      if (std::fabs(off) <= tol && predicted_alone(s, g, next ? &*next : nullptr, end)) continue;
      f = ordered_fit(s, rest, s.requested_order, gone);
      cut = true;
    }
    if (!cut) break;
  }
  // What chance would match counts the list lines the lamp shows: a
  // list's ionised lines that it does not light, or lines far fainter than
  // any it shows, are no lines to match by chance.
  const std::vector<char> lit = shown_lines(s, f.pairs);
  for (int round = 0; round < 8 && f.pairs.size() > static_cast<size_t>(MIN_LINES); ++round) {
    std::vector<Pair> by_position = f.pairs;
    std::sort(by_position.begin(), by_position.end(), [&](const Pair& a, const Pair& b) { return at(a) < at(b); });
    const double lo = at(by_position.front()), hi = at(by_position.back());
    const double block = END_BLOCK * (hi - lo);
    const double w = std::max(3 * f.rms_px, 0.1 * s.pixel);
    bool cut = false;
    for (int side = 0; side < 2 && !cut; ++side) {
      // The block: its first three lines from the end, and any within `block`.
      std::vector<size_t> in;
      for (size_t k = 0; k < by_position.size(); ++k) {
        const size_t i = side == 0 ? k : by_position.size() - 1 - k;
        const double d = side == 0 ? at(by_position[i]) - lo : hi - at(by_position[i]);
        if (in.size() < 3 || d <= block) in.push_back(i);
        else break;
      }
      if (by_position.size() - in.size() < static_cast<size_t>(MIN_LINES)) continue;
      const double a = side == 0 ? lo : at(by_position[in.back()]);
      const double b = side == 0 ? at(by_position[in.back()]) : hi;
      const double from = a - 0.5 * s.fwhm, to = b + 0.5 * s.fwhm;
      int detected = 0, listed = 0, hits = 0;
      for (const auto& d : s.peaks)
        if (d.position >= from && d.position <= to) ++detected;
      const double w_lo = std::min(f.p(from), f.p(to)), w_hi = std::max(f.p(from), f.p(to));
      for (size_t j = 0; j < s.waves.size(); ++j)
        if (s.waves[j] >= w_lo && s.waves[j] <= w_hi && lit[j]) ++listed;
      for (size_t i : in) {
        const Pair& p = by_position[i];
        const double x = at(p);
        const double res = (s.waves[static_cast<size_t>(p.line)] - f.p(x)) / (f.p(x + 0.5) - f.p(x - 0.5));
        if (std::fabs(res) <= w) ++hits;
      }
      const double chance_each = std::min(1.0, 2 * w * listed / std::max(to - from, 1.0));
      if (log_binomial_tail(detected, hits, chance_each) < std::log(END_CHANCE)) continue;
      std::vector<Pair> rest;
      for (size_t k = 0; k < by_position.size(); ++k)
        if (std::find(in.begin(), in.end(), k) == in.end()) rest.push_back(by_position[k]);
      f = ordered_fit(s, rest, s.requested_order, gone);
      cut = true;
    }
    if (!cut) break;
  }
  return f;
}

// A line alone at an end beyond a gap of more than END_GAP of the spectrum
// is taken off: across the gap a relation need not be the polynomial the
// others follow (a mosaic's seam), and one line fits one in many ways.
Fitted drop_lone_ends(const Search& s, Fitted f, std::vector<int>& gone) {
  if (f.pairs.size() <= static_cast<size_t>(MIN_LINES) + 2) return f;
  const auto at = [&](const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; };
  std::vector<Pair> by_position = f.pairs;
  std::sort(by_position.begin(), by_position.end(), [&](const Pair& a, const Pair& b) { return at(a) < at(b); });
  const size_t n = by_position.size();
  const double gap = END_GAP * (s.xmax - s.xmin);
  const auto alone = [&](bool low) {
    const std::vector<Pair> rest(by_position.begin() + (low ? 1 : 0), by_position.end() - (low ? 0 : 1));
    const int order = std::min(f.order, std::max(1, static_cast<int>(rest.size()) - 3));
    const Fitted g = fit_pairs(s, rest, order);
    std::optional<Fitted> next;
    if (rest.size() >= static_cast<size_t>(order) + 5) next = fit_pairs(s, rest, order + 1);
    return predicted_alone(s, g, next ? &*next : nullptr, low ? by_position.front() : by_position.back());
  };
  const size_t first = at(by_position[1]) - at(by_position[0]) > gap && !alone(true) ? 1 : 0;
  const size_t end = at(by_position[n - 1]) - at(by_position[n - 2]) > gap && !alone(false) ? n - 1 : n;
  if (first == 0 && end == n) return f;
  if (first == 1) gone.push_back(by_position.front().line);
  if (end == n - 1) gone.push_back(by_position.back().line);
  return ordered_fit(s, std::vector<Pair>(by_position.begin() + static_cast<std::ptrdiff_t>(first),
                                          by_position.begin() + static_cast<std::ptrdiff_t>(end)),
                     s.requested_order, gone);
}

// The final solution from a grown one: the order (given, or the one with the
// smallest leave-one-out residuals), clipping at 3 RMS (at most 20 % of the
// lines), lines added within 0.3 FWHM where the relation is that certain,
// the ends trimmed where it does not hold, until nothing changes.
namespace {

Fitted settle(const Search& s, const Fitted& start, std::vector<char>& rejected_lines) {
  Curve curve = [p = start.p](double v) { return p(v); };
  Fitted f = start;
  std::vector<Pair> last;
  double lo = -INFINITY, hi = INFINITY;  // where trimming left the lines
  for (int round = 0; round < 10; ++round) {
    // Lines are matched within MATCH_FWHM of the width, or after a poor fit
    // within its scatter (a tight tolerance would throw right lines away),
    // and only where the relation is that certain.
    const double tol = std::max(MATCH_FWHM * s.fwhm, 2.5 * f.rms_px);
    std::optional<Fitted> next;
    if (f.pairs.size() >= static_cast<size_t>(f.order) + 5) next = fit_pairs(s, f.pairs, f.order + 1);
    const auto tol_at = [&](double x) {
      if (x < lo || x > hi) return 0.0;
      return certain_tolerance(f, next ? &*next : nullptr, x, 2 * tol, tol) > 0 ? tol : 0.0;
    };
    // The lines of the pattern search are matched afresh; lines only to be
    // matched stay as growth to the lamp's reach took them.
    std::vector<Pair> all, pairs;
    for (const Pair& p : match(s.peaks, s.searched_waves, curve, tol_at))
      all.push_back({p.peak, s.searched_index[static_cast<size_t>(p.line)]});
    for (const Pair& p : f.pairs)
      if (!s.list.lines[static_cast<size_t>(p.line)].searched &&
          std::none_of(all.begin(), all.end(), [&](const Pair& q) { return q.peak == p.peak; }))
        all.push_back(p);
    std::sort(all.begin(), all.end(), [](const Pair& a, const Pair& b) { return a.peak < b.peak; });
    const std::vector<char> blend = blended(s, curve, f.pairs);
    for (const auto& pr : all)
      if (!rejected_lines[static_cast<size_t>(pr.line)] && !blend[static_cast<size_t>(pr.line)] && !too_wide(s, pr) &&
          !s.peaks[static_cast<size_t>(pr.peak)].saturated)
        pairs.push_back(pr);
    if (pairs.size() < 3) return f;
    std::vector<int> gone;
    f = ordered_fit(s, pairs, s.requested_order, gone);
    const size_t before = f.pairs.size();
    f = largest_group(s, f, gone);
    f = trim_ends(s, f, gone);
    f = confirm_ends(s, f, gone);
    if (f.pairs.size() != before) {
      lo = INFINITY, hi = -INFINITY;
      for (const auto& pr : f.pairs) {
        lo = std::min(lo, s.peaks[static_cast<size_t>(pr.peak)].position);
        hi = std::max(hi, s.peaks[static_cast<size_t>(pr.peak)].position);
      }
    }
    for (int line : gone) rejected_lines[static_cast<size_t>(line)] = 1;
    const bool same = f.pairs.size() == last.size() &&
                      std::equal(f.pairs.begin(), f.pairs.end(), last.begin(),
                                 [](const Pair& a, const Pair& b) { return a.peak == b.peak && a.line == b.line; });
    if (same) break;
    last = f.pairs;
    curve = [p = f.p](double v) { return p(v); };
  }
  return f;
}

}  // namespace

// Settled (the order, clipping, matching and trimming until nothing
// changes), grown to the lamp's reach and settled again while that adds
// lines, and lone ends taken off.
Fitted refine(const Search& s, const Fitted& start, std::vector<char>& rejected_lines) {
  Fitted f = settle(s, start, rejected_lines);
  for (int pass = 0; pass < 4; ++pass) {
    const Fitted reached = reach_out(s, f, rejected_lines);
    if (reached.pairs.size() <= f.pairs.size()) break;
    const Fitted settled = settle(s, reached, rejected_lines);
    if (settled.pairs.size() <= f.pairs.size()) break;
    f = settled;
  }
  std::vector<int> gone;
  f = drop_lone_ends(s, f, gone);
  for (int line : gone) rejected_lines[static_cast<size_t>(line)] = 1;
  return f;
}

}  // namespace prismalux::identify_steps
