#include "calibration/identify_steps.h"

#include <algorithm>
#include <numeric>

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

// How well the relation is determined where no line holds it (px): at
// every sample, twice its standard error plus how far the same lines fitted
// with one or two orders more (when they support it) move it; the largest. A
// relation good to a few hundredths where the lines are can be off by
// pixels beyond the last line.
double worst_uncertainty(const Fitted& f, const Search& s) {
  // One and two orders more: a curve's next even or odd term.
  std::vector<Fitted> higher;
  for (int o = f.order + 1; o <= f.order + 2; ++o)
    if (f.pairs.size() >= static_cast<size_t>(o) + 4) higher.push_back(fit_pairs(s.peaks, s.waves, f.pairs, o));
  const Curve curve = [&](double v) { return f.p(v); };
  double worst = 0;
  for (int k = 0; k <= 64; ++k) {
    const double x = s.xmin + (s.xmax - s.xmin) * k / 64.0;
    double moved = 0;
    for (const auto& g : higher) moved = std::max(moved, std::fabs((g.p(x) - f.p(x)) / slope_at(curve, x)));
    worst = std::max(worst, 2 * prediction_error(f, x) + moved);
  }
  return worst;
}

// The list's strongest lines where the relation puts them: a right
// solution finds a line of the spectrum at most of them (intensities are
// uncertain by a factor of a few, not by a hundred); a wrong one, only as
// often as the spectrum's lines fall there by chance. Empty when they are
// found (or the list gives no intensities), else the refusal.
std::optional<RefusalReason> strong_lines_missing(const Search& s, const Fitted& f) {
  // In each third of the spectrum on its own: a solution right in one part
  // and wrong in another (a dense list, a bent polynomial) shows there.
  const Curve curve = [&](double v) { return f.p(v); };
  std::vector<double> at;
  for (const auto& d : s.peaks) at.push_back(f.p(d.position));
  const double n_px = std::max(s.xmax - s.xmin, 1.0);
  const double q = std::min(1.0, 2 * s.fwhm * static_cast<double>(s.peaks.size()) / n_px);
  for (int part = 0; part < 3; ++part) {
    const double x0 = s.xmin + n_px * part / 3, x1 = s.xmin + n_px * (part + 1) / 3;
    const double lo = std::min(f.p(x0), f.p(x1)), hi = std::max(f.p(x0), f.p(x1));
    std::vector<std::pair<double, double>> strong;  // intensity, wavelength
    for (const auto& l : s.list.lines)
      if (l.wavelength >= lo && l.wavelength <= hi && std::isfinite(l.intensity)) strong.push_back({l.intensity, l.wavelength});
    if (strong.size() < 4) continue;
    std::sort(strong.rbegin(), strong.rend());
    strong.resize(std::min<size_t>(6, strong.size()));
    const double reach = s.fwhm * std::fabs(slope_at(curve, 0.5 * (x0 + x1)));
    int found = 0;
    for (const auto& line : strong) {
      const double w = line.second;
      if (std::any_of(at.begin(), at.end(), [&](double a) { return std::fabs(a - w) <= reach; })) ++found;
    }
    const int k = static_cast<int>(strong.size());
    if (2 * found >= k && log_binomial_tail(k, found, q) < std::log(0.1)) continue;
    return RefusalReason{Refusal::StrongLinesMissing, static_cast<double>(found), static_cast<double>(k), part};
  }
  return std::nullopt;
}

}  // namespace

// The result of a refined solution, judged by the gate.
Identification judge(const Search& s, const Fitted& f, const std::vector<char>& rejected_lines, const Freedom& freedom,
                     const std::string& hint) {
  Identification id;
  id.hint = hint;
  id.detected = static_cast<int>(s.peaks.size());
  id.median_fwhm = s.fwhm;
  id.order = f.order;
  id.relation.coef.assign(f.p.scaled_coef.data(), f.p.scaled_coef.data() + f.p.scaled_coef.size());
  id.relation.x0 = f.p.shift;
  id.relation.scale = f.p.scale;
  id.rms_px = f.rms_px;
  id.rms_angstrom = f.rms_angstrom;
  id.used = static_cast<int>(f.pairs.size());
  const Curve curve = [&](double v) { return f.p(v); };
  const double n_px = s.xmax - s.xmin;

  // The lines: those in the fit, and those the clipping took out.
  std::vector<Pair> shown = f.pairs;
  std::vector<LineUse> use(shown.size(), LineUse::Used);
  const std::vector<char> blend = blended(s, curve);
  for (const auto& pr : match(s.peaks, s.waves, curve, MATCH_FWHM * s.fwhm))
    if (rejected_lines[static_cast<size_t>(pr.line)]) shown.push_back(pr), use.push_back(LineUse::Clipped);
    else if (blend[static_cast<size_t>(pr.line)]) shown.push_back(pr), use.push_back(LineUse::Blend);
    else if (too_wide(s, pr)) shown.push_back(pr), use.push_back(LineUse::TooWide);
  std::vector<size_t> order(shown.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shown[a].peak < shown[b].peak; });
  double lo = INFINITY, hi = -INFINITY;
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
    if (il.used()) lo = std::min(lo, d.position), hi = std::max(hi, d.position);
    id.lines.push_back(il);
  }
  id.span = n_px > 0 && hi >= lo ? (hi - lo) / n_px : 0;

  // Chance: n detected lines put at random on the spectrum would land within
  // w px of one of the m list lines predicted inside it with probability
  // p = 2 w m / N each; the probability of at least k such hits, times the
  // number of distinguishable relations the search could have chosen
  // among, must stay below 0.001.
  const double w = std::max(3 * f.rms_px, 0.1);
  int predicted = 0;
  const double w_lo = std::min(f.p(s.xmin), f.p(s.xmax)), w_hi = std::max(f.p(s.xmin), f.p(s.xmax));
  for (double wl : s.waves)
    if (wl >= w_lo && wl <= w_hi) ++predicted;
  int hits = 0;
  for (const auto& l : id.lines)
    if (l.used() && std::fabs(l.residual_px) <= w) ++hits;
  const double p = std::min(1.0, 2 * w * predicted / std::max(n_px, 1.0));
  const double log_trials = std::log(std::max(freedom.constant_px / w, 1.0)) +
                            std::log(std::max(freedom.linear * n_px / w, 1.0)) +
                            std::max(0, f.order - 1) * std::log(std::max(0.1 * n_px / w, 1.0));
  const double log_chance = log_binomial_tail(id.detected, hits, p) + log_trials;
  id.chance = std::exp(std::min(0.0, log_chance));

  // The gate.
  double worst_z = 0;
  for (double v : f.z) worst_z = std::max(worst_z, std::fabs(v));
  const int needed = std::max(f.order + 3, MIN_LINES);
  RefusalReason& r = id.refusal;
  if (id.used < needed)
    r = {Refusal::TooFewLines, static_cast<double>(id.used), static_cast<double>(needed)};
  else if (!(f.rms_px <= MAX_RMS_FWHM * s.fwhm))
    r = {Refusal::RmsAboveLimit, f.rms_px, MAX_RMS_FWHM * s.fwhm};
  else if (!(worst_z <= MAX_SCALED_RESIDUAL * f.z_rms + 1e-12))
    r = {Refusal::Outlier, worst_z / f.z_rms, MAX_SCALED_RESIDUAL};
  else if (const double e = worst_uncertainty(f, s); !(e <= MAX_UNCERTAINTY_PX))
    r = {Refusal::Uncertain, e, MAX_UNCERTAINTY_PX};
  else if (id.span < MIN_SPAN)
    r = {Refusal::NarrowSpan, id.span, MIN_SPAN};
  else if (!(log_chance < std::log(MAX_CHANCE)))
    r = {Refusal::Chance, id.chance, MAX_CHANCE};
  else if (const auto missing = strong_lines_missing(s, f))
    r = *missing;
  id.accepted = r.code == Refusal::None;
  return id;
}

}  // namespace prismalux::identify_steps
