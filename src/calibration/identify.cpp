#include "calibration/identify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "calibration/identify_steps.h"

namespace prismalux {

using namespace identify_steps;

namespace {

bool better(const Identification& a, const Identification& b) {
  if (a.accepted != b.accepted) return a.accepted;
  // Among refused ones, one whose lines fit beats one that matched by chance.
  const bool a_fits = a.rms_px <= MAX_RMS_FWHM * a.median_fwhm, b_fits = b.rms_px <= MAX_RMS_FWHM * b.median_fwhm;
  if (a_fits != b_fits) return a_fits;
  if (a.used != b.used) return a.used > b.used;
  return a.rms_px < b.rms_px;
}

// Grown with the lines of the pattern search alone (while the tolerance is
// wide, a list made denser by lines only to be matched finds wrong ones),
// then refined with all.
std::optional<Fitted> grow_searched(const Search& s, const Start& start, double tol) {
  std::vector<int> to_searched(s.waves.size(), -1);
  for (size_t k = 0; k < s.searched_index.size(); ++k) to_searched[static_cast<size_t>(s.searched_index[k])] = static_cast<int>(k);
  std::vector<Pair> seed;
  for (const Pair& p : start.pairs)
    if (to_searched[static_cast<size_t>(p.line)] >= 0) seed.push_back({p.peak, to_searched[static_cast<size_t>(p.line)]});
  if (seed.size() < 3) seed.clear();  // matched by the curve instead
  auto grown = grow(s.peaks, s.searched_waves, start.curve, start.lo, start.hi, s.xmin, s.xmax, tol, MATCH_FWHM * s.fwhm,
                    seed, POSITION_ERROR_FLOOR * s.pixel);
  if (!grown || s.searched_waves.size() == s.waves.size()) return grown;
  std::vector<Pair> pairs;
  for (const Pair& p : grown->pairs) pairs.push_back({p.peak, s.searched_index[static_cast<size_t>(p.line)]});
  return fit_pairs(s.peaks, s.waves, std::move(pairs), grown->order);
}

Identification solve(const Search& s, const Start& start, double tol, const Freedom& freedom, const std::string& hint) {
  const auto grown = grow_searched(s, start, tol);
  Identification none;
  none.hint = hint;
  none.detected = static_cast<int>(s.peaks.size());
  none.median_fwhm = s.fwhm;
  none.pixel = s.pixel;
  if (!grown) return none;
  std::vector<char> rejected(s.waves.size(), 0);
  const Fitted f = refine(s, *grown, rejected);
  if (f.pairs.size() < 3 || !std::isfinite(f.rms_px)) return none;
  return judge(s, f, rejected, freedom, hint);
}

// A refusal completed: whether a range was searched, and a reason when
// no candidate reached the gate.
void refused(Identification& id, bool had_range) {
  id.had_range = had_range;
  if (id.refusal.code == Refusal::None) id.refusal.code = Refusal::NoCandidate;
}

}  // namespace

namespace {

Identification identify_with(const LineSearch& found, double xmin, double xmax, const LineList& list,
                             const IdentifyHint& hint, const IdentifyOptions& options);
Identification identify_searched(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                 const IdentifyHint& hint, const IdentifyOptions& options);

// A list's neutral lines ("Ar I", not "Ar II"); lines without a name count
// as neutral.
LineList neutral_lines(const LineList& list) {
  LineList neutral = list;
  std::erase_if(neutral.lines, [](const ListLine& l) {
    const std::string sp = spectrum_of(l);
    return sp.ends_with(" II") || sp.ends_with(" III") || sp.ends_with(" IV");
  });
  return neutral;
}

}  // namespace

// Lamps light mostly neutral atoms: a list with ionised lines is searched
// with its neutral lines alone too (the ionised ones, listed bright, give
// false patterns where the lamp shows none), and a solution found so is
// refined with the whole list, when the whole list alone gives none or one
// that holds less than NEUTRAL_PASS_COVER of the spectrum. The solution
// with the most lines wins.
Identification identify_detected(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                 const IdentifyHint& hint, const IdentifyOptions& options) {
  Identification id = identify_searched(found, xmin, xmax, list, hint, options);
  for (const auto& l : list.lines) {
    if (!std::isfinite(l.wavelength)) continue;
    if (!(l.wavelength >= id.list_min)) id.list_min = l.wavelength;
    if (!(l.wavelength <= id.list_max)) id.list_max = l.wavelength;
  }
  return id;
}

namespace {

Identification identify_searched(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                 const IdentifyHint& hint, const IdentifyOptions& options) {
  Identification whole = identify_with(found, xmin, xmax, list, hint, options);
  const double covered = (whole.valid_max - whole.valid_min) / std::max(xmax - xmin, 1.0);
  if ((whole.accepted && covered >= NEUTRAL_PASS_COVER) || !options.search) return whole;
  const LineList neutral = neutral_lines(list);
  if (neutral.lines.size() == list.lines.size() || neutral.lines.size() < 3) return whole;
  Identification first = identify_with(found, xmin, xmax, neutral, hint, options);
  if (!first.accepted && whole.accepted) {
    // The neutral lines grown from the solution found, as a calibration's
    // refine grows them (the search already paid for that relation).
    IdentifyHint current;
    current.current = whole.relation;
    IdentifyOptions grown = options;
    grown.search = false;
    first = identify_with(found, xmin, xmax, neutral, current, grown);
  }
  if (!first.accepted) return whole;
  IdentifyHint from;
  from.current = first.relation;
  from.precise = true;
  IdentifyOptions refit = options;
  refit.search = false;
  Identification all = identify_with(found, xmin, xmax, list, from, refit);
  Identification& better_one = all.accepted && all.used >= first.used ? all : first;
  better_one.had_range = whole.had_range;
  better_one.hint = whole.hint;
  if (whole.accepted && whole.used >= better_one.used) return whole;
  return std::move(better_one);
}

}  // namespace

namespace {

Identification identify_with(const LineSearch& found, double xmin, double xmax, const LineList& list,
                             const IdentifyHint& hint, const IdentifyOptions& options) {
  // The list's lines that can take part, by wavelength: with a range, those
  // near it; of a list far longer than the spectrum can resolve, the
  // strongest (a list of a million lines costs no more than its reading).
  std::vector<size_t> idx;
  idx.reserve(list.lines.size());
  const double n_px_all = std::max(xmax - xmin, 1.0);
  for (size_t k = 0; k < list.lines.size(); ++k) {
    const double w = list.lines[k].wavelength;
    if (hint.range) {
      const double lo = std::min(hint.range->first, hint.range->second), hi = std::max(hint.range->first, hint.range->second);
      const double margin = RANGE_MARGIN * (hi - lo);
      if (w < lo - margin || w > hi + margin) continue;
    }
    idx.push_back(k);
  }
  const size_t most = std::max<size_t>(MAX_SEARCH_LINES, static_cast<size_t>(2 * n_px_all));
  if (idx.size() > most) {
    const auto strength = [&](size_t k) {
      const double v = list.lines[k].intensity;
      return std::isfinite(v) ? v : -INFINITY;
    };
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return strength(a) > strength(b); });
    idx.resize(most);
  }
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return list.lines[a].wavelength < list.lines[b].wavelength; });
  std::vector<double> waves(idx.size());
  LineList sorted_list;
  sorted_list.name = list.name;
  sorted_list.from_vacuum = list.from_vacuum;
  sorted_list.absorption = list.absorption;
  sorted_list.lines.resize(idx.size());
  for (size_t k = 0; k < idx.size(); ++k) sorted_list.lines[k] = list.lines[idx[k]], waves[k] = list.lines[idx[k]].wavelength;
  std::vector<double> searched_waves;
  std::vector<int> searched_index;
  for (size_t k = 0; k < waves.size(); ++k)
    if (sorted_list.lines[k].searched) searched_waves.push_back(waves[k]), searched_index.push_back(static_cast<int>(k));
  const Search s{found.lines,   waves,        sorted_list, xmin, xmax, std::max(found.median_fwhm, 1.0),
                 options.order, searched_waves, searched_index, found.pixel};
  const double n_px = std::max(xmax - xmin, 1.0);
  Identification best;
  best.detected = static_cast<int>(found.lines.size());
  best.median_fwhm = found.median_fwhm;
  best.pixel = found.pixel;
  best.used = 0;
  if (found.lines.size() < 3 || waves.size() < 3) {
    best.refusal.code = found.lines.size() < 3 ? Refusal::TooFewDetected : Refusal::TooFewListed;
    best.had_range = hint.range.has_value();
    return best;
  }
  auto consider = [&](Identification id) {
    if (best.used == 0 || better(id, best)) best = std::move(id);
  };

  std::optional<std::pair<double, double>> range = hint.range;
  // (a) The current calibration, shifted to where the lines are.
  if (hint.current) {
    const Relation r = *hint.current;
    const Curve base = [r](double v) { return r(v); };
    // The shift: the most common offset between detected lines and list
    // lines predicted within 40 px of them.
    const double bin = std::max(0.5 * s.fwhm, 0.5);
    std::unordered_map<long long, int> hist;
    for (const auto& d : found.lines) {
      const double w = base(d.position), sl = slope_at(base, d.position);
      if (!std::isfinite(w) || !(std::fabs(sl) > 0)) continue;
      const auto lo = std::lower_bound(waves.begin(), waves.end(), w - 40 * std::fabs(sl));
      for (auto it = lo; it != waves.end() && *it <= w + 40 * std::fabs(sl); ++it)
        ++hist[std::llround((d.position - (d.position + (*it - w) / sl)) / bin)];
    }
    long long mode = 0;
    int most = -1;
    for (const auto& [k, n] : hist) {
      const int sum = n + (hist.count(k - 1) ? hist[k - 1] : 0) + (hist.count(k + 1) ? hist[k + 1] : 0);
      if (sum > most || (sum == most && std::llabs(k) < std::llabs(mode))) most = sum, mode = k;
    }
    const double shift = static_cast<double>(mode) * bin;
    const Curve shifted = [r, shift](double v) { return r(v - shift); };
    if (hint.precise) {
      // Matched at once wherever it puts a listed line.
      const std::vector<Pair> seed = match(s.peaks, s.waves, base, std::max(0.5 * s.fwhm, 1.0));
      consider(solve(s, {base, xmin, xmax, seed}, std::max(s.fwhm, 2.0), {4 * s.fwhm, 0.01}, "reference"));
    } else {
      // Grown from the middle half, where a rough dispersion errs least.
      const double quarter = 0.25 * (xmax - xmin);
      consider(solve(s, {shifted, xmin + quarter, xmax - quarter, {}}, std::max(1.5 * s.fwhm, 2.0), {120 * s.pixel, 0.1},
                     "current calibration"));
    }
    if (best.accepted || !options.search) {
      if (!best.accepted) refused(best, true);
      return best;
    }
    if (!range) range = std::make_pair(r(xmin), r(xmax));
  }

  // (b) A range, or (c) none: the pattern search.
  // Blind: 0.1 to 20 Å per recorded pixel.
  double d_lo = 0.1 / s.pixel, d_hi = 20 / s.pixel;
  double c_lo = waves.front() - 0.5 * d_hi * n_px, c_hi = waves.back() + 0.5 * d_hi * n_px;
  // The relations a blind search tells apart: at dispersion d the centre's
  // wavelength moves in steps of w d (w px) over the list's range and 0.4 N d
  // beyond either end, the dispersion in steps of w / N of itself; over
  // d_lo .. d_hi, (range (1 / d_lo - 1 / d_hi) + 0.8 N ln(d_hi / d_lo)) N / w^2
  // of them: the bracket as the constant term's px, 1 as the linear
  // term's factor. A range hint's box, 0.3 of its span by 0.75 .. 1.3 of
  // its dispersion, holds 0.17 N^2 / w^2.
  Freedom freedom{std::max(n_px, (waves.back() - waves.front()) * (1 / d_lo - 1 / d_hi) + 0.8 * n_px * std::log(d_hi / d_lo)),
                  1.0};
  if (range) {
    const double lo = std::min(range->first, range->second), hi = std::max(range->first, range->second);
    const double span = hi - lo;
    d_lo = 0.75 * span / n_px;
    d_hi = 1.3 * span / n_px;
    c_lo = 0.5 * (lo + hi) - 0.15 * span;
    c_hi = 0.5 * (lo + hi) + 0.15 * span;
    freedom = {0.3 * n_px, std::log(1.3 / 0.75)};
  } else {
    c_lo = waves.front() - 0.4 * d_hi * n_px;
    c_hi = waves.back() + 0.4 * d_hi * n_px;
  }
  const std::string hint_name = hint.range ? "range" : hint.current ? "current calibration" : "none";
  for (const Candidate& c : vote(s, d_lo, d_hi, c_lo, c_hi)) {
    const auto start = first_curve(s, c.pairs);
    if (!start) continue;
    consider(solve(s, *start, std::max(2.0 * s.fwhm, 3.0), freedom, hint_name));
    // The candidates come most voted first: the first that passes the gate
    // is the solution.
    if (best.accepted) break;
  }
  if (!best.accepted) refused(best, range.has_value());
  return best;
}

// The lines of one channel, its rows in order of rising position (a table
// may run the other way) and rows without a position left out.
LineSearch lines_of(const SpectrumTable& raw, int channel, bool absorption) {
  const int sgn = absorption ? -1 : 1;
  const Eigen::Index n = raw.rows();
  // Positions that rise and are all there (most tables): the columns as they are.
  bool plain = channel >= 1 && channel < raw.cols();
  for (Eigen::Index i = 0; i < n && plain; ++i)
    plain = std::isfinite(raw(i, 0)) && (i == 0 || raw(i - 1, 0) < raw(i, 0));
  if (plain)
    return find_lines(std::span<const double>(raw.col(0).data(), static_cast<size_t>(n)),
                      std::span<const double>(raw.col(channel).data(), static_cast<size_t>(n)), sgn);
  std::vector<std::pair<double, double>> rows;
  rows.reserve(static_cast<size_t>(n));
  for (Eigen::Index i = 0; i < raw.rows(); ++i)
    if (std::isfinite(raw(i, 0))) rows.push_back({raw(i, 0), channel >= 1 && channel < raw.cols() ? raw(i, channel) : NAN});
  if (!std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; }))
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> x, y;
  x.reserve(rows.size()), y.reserve(rows.size());
  for (const auto& [position, value] : rows) x.push_back(position), y.push_back(value);
  rows = {};
  return find_lines(x, y, sgn);
}

}  // namespace

Identification identify_lines(const SpectrumTable& raw, int channel, const LineList& list, const IdentifyHint& hint,
                              const IdentifyOptions& options) {
  const LineSearch found = lines_of(raw, channel, list.absorption);
  const auto [xmin, xmax] = raw_span(raw);
  return identify_detected(found, xmin, xmax, list, hint, options);
}

Identification refit_identification(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                    const Identification& previous, int order) {
  IdentifyHint hint;
  hint.current = previous.relation;
  IdentifyOptions options;
  options.order = order;
  options.search = false;
  return identify_detected(found, xmin, xmax, list, hint, options);
}

bool fit_used_lines(Identification& id, int order) {
  std::vector<DetectedLine> peaks;
  std::vector<double> waves;
  std::vector<Pair> pairs;
  for (const auto& l : id.lines) {
    if (!l.used()) continue;
    pairs.push_back({static_cast<int>(peaks.size()), static_cast<int>(waves.size())});
    peaks.push_back({l.position, l.error, l.fwhm, 1, 1});
    waves.push_back(l.wavelength);
  }
  if (order < 0 || pairs.size() < static_cast<size_t>(order) + 1 || pairs.empty()) return false;
  const Fitted f = fit_pairs(peaks, waves, pairs, order, POSITION_ERROR_FLOOR * id.pixel);
  id.order = order;
  id.relation.coef.assign(f.p.scaled_coef.data(), f.p.scaled_coef.data() + f.p.scaled_coef.size());
  id.relation.x0 = f.p.shift;
  id.relation.scale = f.p.scale;
  id.relation.shift = 0;
  const Curve curve = [&](double v) { return f.p(v); };
  double sq_a = 0, sq_px = 0;
  for (auto& l : id.lines) {
    l.residual = l.wavelength - f.p(l.position);
    l.residual_px = l.residual / slope_at(curve, l.position);
    if (l.used()) sq_a += l.residual * l.residual, sq_px += l.residual_px * l.residual_px;
  }
  id.used = static_cast<int>(pairs.size());
  id.rms_angstrom = std::sqrt(sq_a / static_cast<double>(pairs.size()));
  id.rms_px = std::sqrt(sq_px / static_cast<double>(pairs.size()));
  return true;
}

ChannelLines busiest_channel(const SpectrumTable& raw, const std::vector<int>& channels, bool absorption) {
  ChannelLines best;
  bool first = true;
  for (int c : channels) {
    if (c < 1 || c >= raw.cols()) continue;
    LineSearch found = lines_of(raw, c, absorption);
    if (first || found.lines.size() > best.found.lines.size()) best = {c, std::move(found)};
    first = false;
  }
  return best;
}


}  // namespace prismalux

namespace prismalux {


}  // namespace prismalux
