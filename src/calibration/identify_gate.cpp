#include "calibration/identify_steps.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <tuple>

namespace prismalux::identify_steps {

// log P(X >= k) for X binomial(n, p).
double log_binomial_tail(int n, int k, double p) {
  if (k <= 0) return 0;
  if (k > n || p <= 0) return -INFINITY;
  if (p >= 1) return 0;
  double total = -INFINITY;
  for (int j = k; j <= n; ++j) {
    const double term = std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(p) +
                        (n - j) * std::log1p(-p);
    total = std::max(total, term) + std::log1p(std::exp(-std::fabs(total - term)));
  }
  return total;
}

namespace {

// How uncertain the relation is at x (px): twice its standard error plus
// how far the same lines fitted with one or two orders more (when they
// support it) move it. A relation good to a few hundredths where the lines
// are can be off by pixels beyond the last line.
struct Uncertainty {
  const Fitted& f;
  std::vector<Fitted> higher;
  Uncertainty(const Fitted& fit, const Search& s) : f(fit) {
    if (f.shape_from_reference) return;  // the reference's lines fixed its shape
    for (int o = f.order + 1; o <= f.order + 2; ++o)
      if (f.pairs.size() >= static_cast<size_t>(o) + 4) higher.push_back(fit_pairs(s, f.pairs, o));
  }
  double operator()(double x) const {
    const double slope = std::fabs(f.p(x + 0.5) - f.p(x - 0.5));
    double moved = 0;
    for (const auto& g : higher) moved = std::max(moved, std::fabs(g.p(x) - f.p(x)) / slope);
    return 2 * prediction_error(f, x) + moved;
  }
};

// How far the estimate of the uncertainty is to be trusted beyond the
// lines, on one side (-1: below, +1: above): the outermost lines there (a
// tenth of them, at least two) are left out, the rest fitted with the same
// order, and each left-out line's miss compared with what that fit's
// Uncertainty promised at it. The largest ratio (at least 1): a relation
// that bends beyond its lines is seen bending at its own last lines first,
// and beyond a side where the estimate did not hold (above 1) it is not
// trusted at all.
double end_factor(const Fitted& f, const Search& s, int side) {
  if (f.shape_from_reference) return 1;  // how it extrapolates is the reference's
  std::vector<Pair> by_position = f.pairs;
  const auto at = [&](const Pair& p) { return s.peaks[static_cast<size_t>(p.peak)].position; };
  std::sort(by_position.begin(), by_position.end(), [&](const Pair& a, const Pair& b) { return at(a) < at(b); });
  const size_t out = std::max<size_t>(2, by_position.size() / 10);
  if (by_position.size() < out + static_cast<size_t>(f.order) + 4) return INFINITY;
  const auto first_out = side < 0 ? by_position.begin() : by_position.end() - static_cast<std::ptrdiff_t>(out);
  const std::vector<Pair> left(first_out, first_out + static_cast<std::ptrdiff_t>(out));
  std::vector<Pair> rest(by_position.begin(), first_out);
  rest.insert(rest.end(), first_out + static_cast<std::ptrdiff_t>(out), by_position.end());
  const Fitted g = fit_pairs(s, rest, f.order);
  const Uncertainty ug(g, s);
  double factor = 1;
  for (const auto& p : left) {
    const double x = at(p);
    const double miss = std::fabs(s.waves[static_cast<size_t>(p.line)] - g.p(x)) / std::fabs(g.p(x + 0.5) - g.p(x - 0.5));
    const double promised = ug(x);
    factor = std::max(factor, miss / promised);
  }
  return factor;
}

// The valid range: the pixels between the outermost used lines, widened
// on either side only as far as the relation stays certain to
// MAX_UNCERTAINTY_PX (and only where that estimate held at the outermost
// lines on that side, end_factor), at most MAX_WIDENING of the spectrum,
// and not at all with fewer than 12 lines (their estimate of the
// uncertainty is itself uncertain).
std::pair<double, double> valid_range(const Fitted& f, const Search& s, double lo, double hi) {
  if (f.pairs.size() < 12) return {lo, hi};
  const Uncertainty u(f, s);
  const double below = end_factor(f, s, -1), above = end_factor(f, s, +1);
  const auto certain_below = [&](double x) { return below <= 1 && u(x) <= MAX_UNCERTAINTY_PX * s.pixel; };
  const auto certain_above = [&](double x) { return above <= 1 && u(x) <= MAX_UNCERTAINTY_PX * s.pixel; };
  const double step = std::max((s.xmax - s.xmin) / 1000, 0.5), reach = MAX_WIDENING * (s.xmax - s.xmin);
  double a = lo, b = hi;
  while (a - step >= s.xmin && lo - (a - step) <= reach && certain_below(a - step)) a -= step;
  while (b + step <= s.xmax && (b + step) - hi <= reach && certain_above(b + step)) b += step;
  if (a - step < s.xmin && certain_below(s.xmin) && lo - s.xmin <= reach) a = s.xmin;
  if (b + step > s.xmax && certain_above(s.xmax) && s.xmax - hi <= reach) b = s.xmax;
  return {a, b};
}

// With few lines the relation is uncertain even between them: twice its
// standard error plus how far (px) one order more moves it (not for a
// reference's shape, only moved), the largest inside the valid range (0
// with 16 lines or more, where the lines themselves show how well it holds).
double order_sensitivity(const Fitted& f, const Search& s, double lo, double hi) {
  if (f.pairs.size() >= 16 || (!f.shape_from_reference && f.pairs.size() < static_cast<size_t>(f.order) + 4)) return 0;
  const std::optional<Fitted> g =
      f.shape_from_reference ? std::nullopt : std::optional(fit_pairs(s, f.pairs, f.order + 1));
  double worst = 0;
  for (int k = 0; k <= 64; ++k) {
    const double x = lo + (hi - lo) * k / 64.0;
    const double slope = std::fabs(f.p(x + 0.5) - f.p(x - 0.5));
    worst = std::max(worst, 2 * prediction_error(f, x) + (g ? std::fabs(g->p(x) - f.p(x)) / slope : 0.0));
  }
  return worst;
}



// Lines that lie off the relation together: of five consecutive lines
// (used, or clipped as outliers) the median residual (px), beyond what
// their errors would give by chance (over 2.5 times their median error)
// and beyond the arc's own line scatter (over MAX_BEND_SCATTER times the
// robust scatter of the used lines' residuals, and over MIN_BEND_FWHM of
// the width); the largest by that
// measure, where it is and what was allowed there. A relation that bends where no polynomial of its order
// follows (a mosaic's seam) shows so in its lines there; clipping them
// would hide it, and between them it is off by more.
struct Bend {
  double residual = 0, where = NAN, allowed = 0;
};
Bend local_bend(const Identification& id) {
  std::vector<double> spread;
  for (const auto& l : id.lines)
    if (l.used()) spread.push_back(std::fabs(l.residual_px));
  double floor = 0;
  if (!spread.empty()) {
    std::nth_element(spread.begin(), spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2), spread.end());
    floor = MAX_BEND_SCATTER * MAD_TO_SIGMA * spread[spread.size() / 2];
  }
  floor = std::max(floor, std::min(MIN_BEND_FWHM * id.median_fwhm, MIN_BEND_PX * id.pixel));
  struct Seen {
    double position, residual, error;
  };
  std::vector<Seen> lines;
  for (const auto& l : id.lines)
    if (l.use == LineUse::Used || l.use == LineUse::Clipped)
      lines.push_back({l.position, l.residual_px, std::isfinite(l.error) ? l.error : 0.0});
  std::sort(lines.begin(), lines.end(), [](const Seen& a, const Seen& b) { return a.position < b.position; });
  Bend worst{0, NAN, floor};
  for (size_t k = 0; k + 5 <= lines.size(); ++k) {
    std::array<double, 5> r, e;
    for (size_t i = 0; i < 5; ++i) r[i] = lines[k + i].residual, e[i] = lines[k + i].error;
    std::nth_element(r.begin(), r.begin() + 2, r.end());
    std::nth_element(e.begin(), e.begin() + 2, e.end());
    const double allowed = std::max(floor, 2.5 * e[2]);
    if (std::fabs(r[2]) / allowed > std::fabs(worst.residual) / worst.allowed) worst = {r[2], lines[k + 2].position, allowed};
  }
  return worst;
}

}  // namespace

std::vector<char> shown_lines(const Search& s, const std::vector<Pair>& identified) {
  std::vector<std::pair<std::string, double>> faintest;  // spectrum, intensity
  for (const auto& p : identified) {
    const ListLine& l = s.list.lines[static_cast<size_t>(p.line)];
    const std::string sp = spectrum_of(l);
    const double in = std::isfinite(l.intensity) ? l.intensity : 0;
    auto it = std::find_if(faintest.begin(), faintest.end(), [&](const auto& e) { return e.first == sp; });
    if (it == faintest.end()) faintest.push_back({sp, in});
    else it->second = std::min(it->second, in);
  }
  std::vector<char> out(s.list.lines.size(), 0);
  for (size_t j = 0; j < out.size(); ++j) {
    const ListLine& l = s.list.lines[j];
    const std::string sp = spectrum_of(l);
    const auto it = std::find_if(faintest.begin(), faintest.end(), [&](const auto& e) { return e.first == sp; });
    out[j] = it != faintest.end() && (std::isfinite(l.intensity) ? l.intensity : 0) >= it->second;
  }
  return out;
}

double figure_of_merit(const Search& s, const Fitted& f, const std::vector<Pair>& identified, double lo, double hi) {
  const Curve curve = [&](double v) { return f.p(v); };
  // The strongest detected lines inside the range: how many have no list line.
  std::vector<int> strong;
  for (size_t i = 0; i < s.peaks.size(); ++i)
    if (s.peaks[i].position >= lo && s.peaks[i].position <= hi) strong.push_back(static_cast<int>(i));
  std::sort(strong.begin(), strong.end(), [&](int a, int b) {
    return s.peaks[static_cast<size_t>(a)].height > s.peaks[static_cast<size_t>(b)].height;
  });
  if (strong.size() > STRONG_LINES) strong.resize(STRONG_LINES);
  int strong_left = 0;
  for (int i : strong)
    if (std::none_of(identified.begin(), identified.end(), [&](const Pair& p) { return p.peak == i; })) ++strong_left;
  const double strong_part = strong.empty() ? 1.0 : static_cast<double>(strong_left) / static_cast<double>(strong.size());
  // The list's lines inside the range that the lamp shows: how many are
  // not identified (a blend of two list lines counts for both); lines only
  // to be matched are not asked for.
  const double w_lo = std::min(f.p(lo), f.p(hi)), w_hi = std::max(f.p(lo), f.p(hi));
  const double reach = s.fwhm * std::fabs(slope_at(curve, 0.5 * (lo + hi)));
  const std::vector<char> shown = shown_lines(s, identified);
  std::vector<double> found_at;
  for (const auto& p : identified) found_at.push_back(s.list.lines[static_cast<size_t>(p.line)].wavelength);
  int listed = 0, listed_left = 0;
  for (size_t j = 0; j < s.list.lines.size(); ++j) {
    const ListLine& l = s.list.lines[j];
    if (!l.searched || l.wavelength < w_lo || l.wavelength > w_hi || !shown[j]) continue;
    ++listed;
    if (std::none_of(found_at.begin(), found_at.end(), [&](double w) { return std::fabs(w - l.wavelength) <= reach; }))
      ++listed_left;
  }
  const double list_part = listed ? static_cast<double>(listed_left) / listed : 1.0;
  return f.rms_px / (0.1 * s.fwhm) + strong_part / 0.3 + list_part / 0.3;
}

// The result of a refined solution, judged by the gate.
// The lines the solution uses, each moved `k` list lines over and fitted
// again with the same order: the first k whose RMS is as good, and that
// RMS; 0 when no other assignment fits (a list spaced so evenly that the
// same lines fit one spacing over gives no answer, only a guess).
std::pair<int, double> ambiguous_shift(const Search& s, const Fitted& f) {
  const double as_good = std::max(AMBIGUOUS_RMS * f.rms_px, AMBIGUOUS_FLOOR_PX * s.pixel);
  const int n_list = static_cast<int>(s.waves.size());
  for (int step = 1; step <= AMBIGUOUS_SHIFTS; ++step)
    for (const int k : {step, -step}) {
      std::vector<double> x, w;
      for (const auto& pr : f.pairs) {
        const int moved = pr.line + k;
        if (moved < 0 || moved >= n_list) break;
        x.push_back(s.peaks[static_cast<size_t>(pr.peak)].position);
        w.push_back(s.waves[static_cast<size_t>(moved)]);
      }
      if (x.size() != f.pairs.size() || x.size() <= static_cast<size_t>(f.order) + 1) continue;
      const PolynomialFit alt = fit_polynomial(x, w, f.order);
      if (!alt.rss) continue;
      double sum = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        const double slope = std::fabs(alt.p(x[i] + 0.5) - alt.p(x[i] - 0.5));
        const double r = (w[i] - alt.p(x[i])) / std::max(slope, 1e-12);
        sum += r * r;
      }
      const double rms = std::sqrt(sum / static_cast<double>(x.size()));
      if (rms <= as_good) return {k, rms};
    }
  return {0, NAN};
}

Identification judge(const Search& s, const Fitted& f, const std::vector<char>& rejected_lines, const Freedom& freedom,
                     const std::string& hint) {
  Identification id;
  id.hint = hint;
  id.detected = static_cast<int>(s.peaks.size());
  id.median_fwhm = s.fwhm;
  id.pixel = s.pixel;
  id.order = f.order;
  id.relation.coef.assign(f.p.scaled_coef.data(), f.p.scaled_coef.data() + f.p.scaled_coef.size());
  id.relation.x0 = f.p.shift;
  id.relation.scale = f.p.scale;
  id.rms_px = f.rms_px;
  id.rms_angstrom = f.rms_angstrom;
  id.used = static_cast<int>(f.pairs.size());
  const Curve curve = [&](double v) { return f.p(v); };
  const double n_px = s.xmax - s.xmin;

  double lo = INFINITY, hi = -INFINITY;
  for (const auto& pr : f.pairs) {
    lo = std::min(lo, s.peaks[static_cast<size_t>(pr.peak)].position);
    hi = std::max(hi, s.peaks[static_cast<size_t>(pr.peak)].position);
  }
  if (!(lo <= hi)) lo = hi = s.xmin;
  id.span = n_px > 0 ? (hi - lo) / n_px : 0;
  std::tie(id.valid_min, id.valid_max) = valid_range(f, s, lo, hi);
  id.xmin = s.xmin, id.xmax = s.xmax;

  // The lines: those in the fit, and inside the valid range those the
  // clipping took out and the blends.
  std::vector<Pair> shown = f.pairs;
  std::vector<LineUse> use(shown.size(), LineUse::Used);
  const std::vector<char> blend = blended(s, curve, f.pairs);
  for (const auto& pr : match(s.peaks, s.waves, curve, MATCH_FWHM * s.fwhm)) {
    const double x = s.peaks[static_cast<size_t>(pr.peak)].position;
    if (x < id.valid_min || x > id.valid_max ||
        std::any_of(f.pairs.begin(), f.pairs.end(), [&](const Pair& q) { return q.peak == pr.peak || q.line == pr.line; }))
      continue;
    if (rejected_lines[static_cast<size_t>(pr.line)]) shown.push_back(pr), use.push_back(LineUse::Clipped);
    else if (blend[static_cast<size_t>(pr.line)]) shown.push_back(pr), use.push_back(LineUse::Blend);
    else if (too_wide(s, pr)) shown.push_back(pr), use.push_back(LineUse::TooWide);
    else if (s.peaks[static_cast<size_t>(pr.peak)].saturated) shown.push_back(pr), use.push_back(LineUse::Saturated);
  }
  std::vector<size_t> order(shown.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shown[a].peak < shown[b].peak; });
  for (size_t k : order) {
    const DetectedLine& d = s.peaks[static_cast<size_t>(shown[k].peak)];
    const ListLine& l = s.list.lines[static_cast<size_t>(shown[k].line)];
    IdentifiedLine il;
    il.position = d.position;
    il.error = d.error;
    il.fwhm = d.fwhm;
    il.wavelength = l.wavelength;
    il.name = l.name;
    il.residual = l.wavelength - f.p(d.position);
    il.residual_px = il.residual / slope_at(curve, d.position);
    il.use = use[k];
    id.lines.push_back(il);
  }

  // Chance: n detected lines put at random on the valid range would land
  // within w px of one of the m list lines of the pattern search (lines
  // only to be matched, often faint, would make any list look dense)
  // predicted inside it with
  // probability p = 2 w m / N each; the probability of at least k such
  // hits, times the number of distinguishable relations the search could
  // have chosen among (a reference's shape, only moved, chose no higher
  // terms), must stay below MAX_CHANCE.
  const double valid_px = std::max(id.valid_max - id.valid_min, 1.0);
  const double w = std::max(3 * f.rms_px, 0.1 * s.pixel);
  int predicted = 0, inside = 0;
  const double w_lo = std::min(f.p(id.valid_min), f.p(id.valid_max)), w_hi = std::max(f.p(id.valid_min), f.p(id.valid_max));
  for (size_t j = 0; j < s.waves.size(); ++j)
    if (s.list.lines[j].searched && s.waves[j] >= w_lo && s.waves[j] <= w_hi) ++predicted;
  for (const auto& d : s.peaks)
    if (d.position >= id.valid_min && d.position <= id.valid_max) ++inside;
  int hits = 0;
  for (const auto& pr : f.pairs) {
    const double x = s.peaks[static_cast<size_t>(pr.peak)].position;
    if (s.list.lines[static_cast<size_t>(pr.line)].searched &&
        std::fabs((s.waves[static_cast<size_t>(pr.line)] - f.p(x)) / slope_at(curve, x)) <= w)
      ++hits;
  }
  const double p = std::min(1.0, 2 * w * predicted / valid_px);
  const double log_trials = std::log(std::max(freedom.constant_px / w, 1.0)) +
                            std::log(std::max(freedom.linear * n_px / w, 1.0)) +
                            (f.shape_from_reference ? 0 : std::max(0, f.order - 1)) * std::log(std::max(0.1 * n_px / w, 1.0));
  const double log_chance = log_binomial_tail(inside, hits, p) + log_trials;
  id.chance = std::exp(std::min(0.0, log_chance));
  id.merit = figure_of_merit(s, f, shown, id.valid_min, id.valid_max);

  // The gate.
  double worst_z = 0;
  for (double v : f.z) worst_z = std::max(worst_z, std::fabs(v));
  const int needed = std::max(f.order + 3, MIN_LINES);
  const Bend bend = local_bend(id);
  // The span the lines ought to cover: that of the strong detected lines
  // the relation puts inside the list's wavelengths.
  double strong_lo = INFINITY, strong_hi = -INFINITY;
  for (const auto& d : s.peaks) {
    const double wl = f.p(d.position);
    if (d.snr >= SPAN_SNR && wl >= s.waves.front() && wl <= s.waves.back())
      strong_lo = std::min(strong_lo, d.position), strong_hi = std::max(strong_hi, d.position);
  }
  const double span_needed = std::clamp(
      strong_hi > strong_lo && n_px > 0 ? MIN_SPAN_OF_LINES * (strong_hi - strong_lo) / n_px : 0.0, MIN_SPAN, MAX_SPAN_NEEDED);
  RefusalReason& r = id.refusal;
  if (id.used < needed)
    r = {Refusal::TooFewLines, static_cast<double>(id.used), static_cast<double>(needed)};
  else if (!(f.rms_px <= MAX_RMS_FWHM * s.fwhm))
    r = {Refusal::RmsAboveLimit, f.rms_px, MAX_RMS_FWHM * s.fwhm};
  else if (const double limit = promised_rms(s, f); !(f.rms_px <= limit))
    r = {Refusal::RmsAbovePromise, f.rms_px, limit};
  else if (!(worst_z <= MAX_SCALED_RESIDUAL * f.z_rms + 1e-12))
    r = {Refusal::Outlier, worst_z / f.z_rms, MAX_SCALED_RESIDUAL};
  else if (!(std::fabs(bend.residual) <= bend.allowed))
    r = {Refusal::Bends, bend.residual, bend.allowed, bend.where};
  else if (const double moved = order_sensitivity(f, s, id.valid_min, id.valid_max); !(moved <= MAX_UNCERTAINTY_PX * s.pixel))
    r = {Refusal::Uncertain, moved, MAX_UNCERTAINTY_PX * s.pixel};
  else if (id.span < span_needed)
    r = {Refusal::NarrowSpan, id.span, span_needed};
  else if (!(log_chance < std::log(MAX_CHANCE)))
    r = {Refusal::Chance, id.chance, MAX_CHANCE};
  else if (!(id.merit <= MAX_MERIT))
    r = {Refusal::Merit, id.merit, MAX_MERIT};
  else if (const auto [k, rms] = ambiguous_shift(s, f); k != 0)
    r = {Refusal::Ambiguous, static_cast<double>(k), rms};
  id.accepted = r.code == Refusal::None;
  return id;
}

}  // namespace prismalux::identify_steps
