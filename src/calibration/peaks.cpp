#include "calibration/peaks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "base/parallel.h"
#include "calibration/gauss_fit.h"
#include "calibration/identify_limits.h"

namespace prismalux {
namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;
// The noise of samples twice as far apart this much larger than of the
// nearer ones is correlated over that distance: white noise gives 1 (at
// any distance), noise interpolated to N times as many samples 1.7 to 2
// until the distance reaches N.
constexpr double CORRELATED_NOISE_GROWTH = 1.5;
// Strong lines (this many times the nearest samples' noise) wider than
// this many samples (FWHM): the spectrum is sampled finer than recorded
// spectra are (lamps and the synthetic family stay below 8).
constexpr double STRONG_LINE_SNR = 30;
constexpr double OVERSAMPLED_FWHM = 9;
constexpr double INTERPOLATED_ERROR = 1.25;
// A period of the sampling stands out at this chi-square per phase, and
// this many times the median of the periods tried (resampled lamps: 10 to
// 1000 at their factor, at most 3 elsewhere).
constexpr double PERIOD_SCORE = 5;
constexpr double PERIOD_CONTRAST = 3;
constexpr double PERIOD_EXPLAINED = 0.75;

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The continuum under the lines: in blocks of `block` samples the 20th
// percentile, joined by straight lines between the blocks' centres. Lines
// fill less than most of a block, so the low quantile lies on the continuum
// (a little low by the noise, which the threshold absorbs).
// The samples less that continuum.
std::vector<double> continuum_removed(std::span<const double> r, size_t block) {
  const size_t n = r.size();
  std::vector<double> centre, level;
  std::vector<double> part;
  for (size_t start = 0; start < n; start += block) {
    const size_t end = std::min(n, start + block);
    part.assign(r.begin() + static_cast<std::ptrdiff_t>(start), r.begin() + static_cast<std::ptrdiff_t>(end));
    const auto q = part.begin() + static_cast<std::ptrdiff_t>(part.size() / 5);
    std::nth_element(part.begin(), q, part.end());
    centre.push_back(0.5 * static_cast<double>(start + end - 1));
    level.push_back(*q);
  }
  std::vector<double> s;
  s.reserve(n);
  size_t k = 1;  // the first centre above the sample
  for (size_t i = 0; i < n; ++i) {
    const double at = static_cast<double>(i);
    double base;
    if (centre.size() == 1 || at <= centre.front()) {
      base = level.front();
    } else if (at >= centre.back()) {
      base = level.back();
    } else {
      while (centre[k] <= at) ++k;
      const double f = (at - centre[k - 1]) / (centre[k] - centre[k - 1]);
      base = level[k - 1] + f * (level[k] - level[k - 1]);
    }
    s.push_back(r[i] - base);
  }
  return s;
}

// A peak that may be a line: its top sample, its width at half its
// prominence, and where a clipped top or a zeroed core hides its centre,
// the middle of the top or of its flanks.
struct Candidate {
  size_t i = 0;
  double width = 0;
  bool saturated = false;
  double middle = 0;
};

// Where s crosses `half` between the neighbours a and b (s[a] > half >= s[b]).
double crossing(std::span<const double> x, const std::vector<double>& s, size_t a, size_t b, double half) {
  const double f = (s[a] - half) / (s[a] - s[b]);
  return x[a] + f * (x[b] - x[a]);
}

// The width at `half` around the samples lo..hi (all above it), searched at
// most 200 samples out; and the two crossings.
std::array<double, 2> flanks(std::span<const double> x, const std::vector<double>& s, size_t lo, size_t hi, double half) {
  const size_t n = s.size();
  const size_t top_lo = lo, top_hi = hi;
  while (lo > 0 && s[lo] > half && top_lo - lo < 200) --lo;
  while (hi + 1 < n && s[hi] > half && hi - top_hi < 200) ++hi;
  const double left = s[lo] <= half && lo + 1 < n ? crossing(x, s, lo + 1, lo, half) : x[lo];
  const double right = s[hi] <= half && hi > 0 ? crossing(x, s, hi - 1, hi, half) : x[hi];
  return {left, right};
}

// How far a peak at i stands out: from its top down to the higher of the
// lowest points between it and a higher sample on either side (or an end,
// at most `reach` samples away), and the height of the higher peak on the
// side of that saddle (0 when there is none within reach).
struct Prominence {
  double rise = 0;
  double saddle = 0;
  double neighbour = 0;
};
Prominence prominence_of(const std::vector<double>& s, size_t top_lo, size_t top_hi, size_t reach) {
  const size_t n = s.size();
  const double top = s[top_lo];
  double left_min = top, right_min = top, left_peak = 0, right_peak = 0;
  for (size_t k = top_lo, steps = 0; k > 0 && steps < reach; ++steps) {
    --k;
    if (s[k] > top) {
      for (double v = s[k]; k > 0 && s[k - 1] >= v; --k) v = s[k - 1];
      left_peak = s[k];
      break;
    }
    left_min = std::min(left_min, s[k]);
  }
  for (size_t k = top_hi, steps = 0; k + 1 < n && steps < reach; ++steps) {
    ++k;
    if (s[k] > top) {
      for (double v = s[k]; k + 1 < n && s[k + 1] >= v; ++k) v = s[k + 1];
      right_peak = s[k];
      break;
    }
    right_min = std::min(right_min, s[k]);
  }
  Prominence p;
  // The saddle towards a higher peak; without one, the lower side.
  if (left_peak > 0 && (right_peak == 0 || left_min >= right_min)) {
    p.saddle = left_min, p.neighbour = left_peak;
  } else if (right_peak > 0) {
    p.saddle = right_min, p.neighbour = right_peak;
  } else {
    p.saddle = std::max(left_min, right_min);
  }
  p.saddle = std::max(p.saddle, 0.0);
  p.rise = top - p.saddle;
  return p;
}

// The candidates of a continuum-free spectrum s: tops above `level` that are
// the highest within 2 pixels (the middle of a flat top), standing out of
// their surroundings by the level and, on a brighter line's wing, by 3 %
// of that line (its noise is larger than the noise elsewhere). A flat top
// of three pixels or more, and a bright pair split by a core that falls to
// the continuum, are one saturated line. A pixel is `zoom` samples (more
// than one where the spectrum was interpolated to finer samples).
std::vector<Candidate> candidates_of(std::span<const double> x, std::span<const double> raw, std::vector<double>& s,
                                     double level, size_t zoom) {
  const size_t n = s.size();
  // A clipped top is a run of equal raw values (to 1e-5); the continuum taken away
  // may tilt it, so it is made level again while the candidates are found
  // (the values it changed are put back at the end).
  std::vector<std::pair<size_t, double>> changed;
  for (size_t i = 0; i < n;) {
    size_t e = i + 1;
    while (e < n && std::fabs(raw[e] - raw[i]) <= 1e-5 * std::fabs(raw[i])) ++e;
    if (e - i >= 2) {
      const double top = *std::max_element(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(e));
      for (size_t k = i; k < e; ++k)
        if (s[k] != top) changed.emplace_back(k, s[k]), s[k] = top;
    }
    i = e;
  }
  struct PutBack {
    std::vector<double>& s;
    const std::vector<std::pair<size_t, double>>& changed;
    ~PutBack() {
      for (const auto& [k, v] : changed) s[k] = v;
    }
  } put_back{s, changed};
  std::vector<Candidate> out;
  std::vector<std::pair<size_t, size_t>> tops;  // first and last sample of each top
  const size_t near = 2 * zoom;
  for (size_t i = 2; i + 2 < n; ++i) {
    if (s[i] < level || s[i + 1] >= s[i] || s[i - 1] > s[i]) continue;
    size_t j = i;
    while (j > 0 && s[j - 1] == s[i]) --j;
    bool top = true;
    for (size_t k = j >= near ? j - near : 0; k <= i + near && k < n && top; ++k)
      if ((k < j || k > i) && s[k] > s[i]) top = false;
    if (top) tops.push_back({j, i});
  }
  for (const auto& [lo, hi] : tops) {
    const Prominence p = prominence_of(s, lo, hi, 600 * zoom);
    // (A peak whose saddle reaches the continuum is a line of its own.)
    if (p.rise < level || (p.neighbour > 0 && p.saddle > level && p.rise < 0.03 * p.neighbour)) continue;
    const auto [left, right] = flanks(x, s, lo, hi, p.saddle + 0.5 * p.rise);
    Candidate c;
    c.i = (lo + hi) / 2;
    c.width = std::max(right - left, 0.8);
    // A flat top's middle: its flanks may be another line's too.
    c.saturated = hi - lo >= 2 * zoom;
    c.middle = c.saturated ? 0.5 * (x[lo] + x[hi]) : 0.5 * (left + right);
    out.push_back(c);
  }
  // A zeroed core: two bright tops that fall within two pixels to the
  // continuum towards each other, while their outer sides fall gently (a
  // pixel out above half the top, or of a narrow line four times what is
  // left a pixel in): one line's flanks around a cut-out core, not two
  // lines (each of which falls alike on both sides).
  const auto steep = [&](size_t from, size_t to) {
    const size_t outer = to > from ? from - zoom : from + zoom, inner = to > from ? from + zoom : from - zoom;
    if (outer >= s.size() || inner >= s.size() || !(s[outer] > 0.5 * s[from] || s[outer] > 4 * std::max(s[inner], level)))
      return false;
    for (size_t k = from, steps = 0; steps <= 2 * zoom; ++steps) {
      if (s[k] <= level) return true;
      if (k == to) return false;
      k = to > from ? k + 1 : k - 1;
    }
    return false;
  };
  std::vector<Candidate> merged;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k + 1 < out.size()) {
      const Candidate &a = out[k], &b = out[k + 1];
      const double low = *std::min_element(s.begin() + static_cast<std::ptrdiff_t>(a.i), s.begin() + static_cast<std::ptrdiff_t>(b.i));
      const double bright = std::min(s[a.i], s[b.i]);
      if (bright > 50 * level && low <= level && b.i - a.i >= 3 * zoom && b.i - a.i <= 40 * zoom && steep(a.i, b.i) && steep(b.i, a.i)) {
        size_t lo = a.i, hi = b.i;
        while (lo > 0 && s[lo - 1] > 0.5 * s[a.i]) --lo;
        while (hi + 1 < n && s[hi + 1] > 0.5 * s[b.i]) ++hi;
        const auto [left, right] = flanks(x, s, lo, hi, 0.5 * bright);
        Candidate c;
        c.i = s[a.i] >= s[b.i] ? a.i : b.i;
        c.width = std::max(right - left, 0.8);
        c.saturated = true;
        c.middle = 0.5 * (left + right);
        merged.push_back(c);
        ++k;
        continue;
      }
    }
    merged.push_back(out[k]);
  }
  return merged;
}

// The number of samples to a recorded pixel of a spectrum interpolated to
// finer samples: between the recorded samples the interpolation smooths
// the noise, so that the differences of neighbouring samples are larger at
// some phases (i mod the period) than at others, while lines and a
// spectrum's own noise fall at every phase alike. Of the periods 2 to
// `most`, the one whose phases' median differences differ most beyond
// their own uncertainty (a chi-square per phase), when it stands out
// (PERIOD_SCORE, and PERIOD_CONTRAST times the periods' median); 1 when
// none does. A multiple of the period repeats its pattern (and where
// lines make the medians scatter more than their count says, may score
// higher): the least divisor whose pattern, repeated, explains
// PERIOD_EXPLAINED of the multiple's is the period.
size_t sampling_period(const std::vector<double>& s, size_t most) {
  const size_t n = s.size();
  // Away from the lines (samples more than 5 times the spread of all above
  // their median, and `most` samples around them): their slopes fall at
  // every phase and hide the noise's pattern.
  const double middle = median_of(s);
  std::vector<double> dev(s.size());
  for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(s[i] - middle);
  const double bright = middle + 5 * MAD_TO_SIGMA * median_of(std::move(dev));
  std::vector<char> quiet(n, 1);
  for (size_t i = 0, marked = 0; i < n; ++i) {
    if (!(s[i] > bright)) continue;
    const size_t end = std::min(n, i + most + 1);
    for (size_t k = std::max(marked, i > most ? i - most : 0); k < end; ++k) quiet[k] = 0;
    marked = end;
  }
  // The differences there (of a very long spectrum, blocks of 4096 samples
  // of every `skip`: about a million), with their samples' numbers.
  const size_t skip = std::max<size_t>(1, n >> 20);
  std::vector<std::pair<size_t, double>> d;
  for (size_t i = 1; i < n; ++i)
    if (quiet[i] && quiet[i - 1] && (i >> 12) % skip == 0) d.push_back({i, std::fabs(s[i] - s[i - 1])});
  std::vector<double> scores;
  std::vector<std::vector<double>> profiles, phases;
  size_t best = 0;
  for (size_t period = 2; period <= most && n / period >= 64; ++period) {
    phases.assign(period, {});
    for (const auto& [i, v] : d) phases[i % period].push_back(v);
    std::vector<double> medians;
    size_t counted = d.size();
    for (auto& phase : phases) {
      counted = std::min(counted, phase.size());
      medians.push_back(median_of(std::move(phase)));
    }
    double mean = 0;
    for (double m : medians) mean += m;
    mean /= static_cast<double>(period);
    double score = 0;
    if (mean > 0 && counted >= 32) {
      // A median of N half-normal differences is uncertain by 1.17 of it
      // over sqrt(N).
      const double sigma = 1.17 * mean / std::sqrt(static_cast<double>(counted));
      for (double m : medians) score += (m - mean) * (m - mean) / (sigma * sigma);
      score /= static_cast<double>(period - 1);
    }
    if (score > (scores.empty() ? 0 : scores[best])) best = scores.size();
    scores.push_back(score);
    profiles.push_back(std::move(medians));
  }
  if (scores.size() < 3 || !(scores[best] >= PERIOD_SCORE && scores[best] >= PERIOD_CONTRAST * median_of(scores)))
    return 1;
  const std::vector<double>& m = profiles[best];
  const size_t period = best + 2;
  double mean = 0;
  for (double v : m) mean += v;
  mean /= static_cast<double>(period);
  double total = 0;
  for (double v : m) total += (v - mean) * (v - mean);
  for (size_t q = 2; q < period; ++q) {
    if (period % q != 0) continue;
    double unexplained = 0;
    for (size_t at = 0; at < q; ++at) {
      double folded = 0;
      for (size_t k = at; k < period; k += q) folded += m[k];
      folded /= static_cast<double>(period / q);
      for (size_t k = at; k < period; k += q) unexplained += (m[k] - folded) * (m[k] - folded);
    }
    if (unexplained <= (1 - PERIOD_EXPLAINED) * total) return q;
  }
  return period;
}

}  // namespace

LineSearch find_lines(std::span<const double> x, std::span<const double> y, int sgn, double threshold) {
  LineSearch out;
  const size_t n = std::min(x.size(), y.size());
  if (n < 16) return out;
  // The lines as peaks, undefined samples as 0 (the samples themselves when
  // they are peaks already and all defined).
  std::vector<double> own;
  std::span<const double> r = y.first(n);
  if (sgn < 0 || !std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); })) {
    own.resize(n);
    for (size_t i = 0; i < n; ++i) own[i] = std::isfinite(y[i]) ? (sgn > 0 ? y[i] : -y[i]) : 0.0;
    r = own;
  }
  // Lamps: blocks of 64 samples (lines at most a few px wide); a star's
  // absorption lines are wider, its continuum is followed more loosely.
  const size_t block = sgn > 0 ? std::max<size_t>(64, n / 64) : std::max<size_t>(128, n / 8);
  std::vector<double> s = continuum_removed(r, block);
  const auto continuum = [&](size_t i) { return r[i] - s[i]; };
  // The noise from the differences of samples `lag` apart (robust to the
  // lines, which take few samples, and to the continuum's slope); of a very
  // long spectrum, an even sample of a million of them tells the same.
  const size_t stride = std::max<size_t>(1, n / (size_t{1} << 20));
  const auto noise_of = [&](size_t lag, size_t step, size_t phase) {
    std::vector<double> diff;
    diff.reserve(n / step + 1);
    for (size_t i = lag + phase; i < n; i += step) diff.push_back(std::fabs(s[i] - s[i - lag]));
    return MAD_TO_SIGMA * median_of(std::move(diff)) / std::sqrt(2.0);
  };
  const auto noise_at = [&](size_t lag) { return noise_of(lag, stride, 0); };
  out.noise = noise_at(1);
  if (!(out.noise > 0)) {
    // A noise-free spectrum: a tiny fraction of its range stands for it.
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    out.noise = std::max(1e-12, 1e-6 * (*hi - *lo));
  }
  std::vector<Candidate> candidates = candidates_of(x, r, s, threshold * out.noise, 1);
  if (candidates.empty()) return out;
  const double spacing = n > 1 ? std::fabs(x[n - 1] - x[0]) / static_cast<double>(n - 1) : 1.0;
  // A spectrum sampled finer than it was recorded (interpolated to many
  // samples per line: its strong lines wider than OVERSAMPLED_FWHM samples)
  // has noise as smooth as a fraction of a line. The recorded pixel, in
  // samples, is the period of the sampling (sampling_period); a spectrum
  // smoothed rather than interpolated has none, and its noise's width is
  // where the differences of samples, growing with their distance up to a
  // line's, stop doubling with it. There the noise is read, the candidates
  // are found again with their tests on pixels, and the continuum is
  // followed over as many pixels as in a spectrum at its own sampling.
  std::vector<double> strong;
  for (const auto& c : candidates)
    if (s[c.i] >= STRONG_LINE_SNR * out.noise && !c.saturated) strong.push_back(c.width / spacing);
  const double line_samples = median_of(strong);
  size_t zoom = 1;
  if (line_samples > OVERSAMPLED_FWHM) {
    zoom = sampling_period(s, std::min<size_t>(64, static_cast<size_t>(line_samples)));
    if (zoom == 1) {
      for (; 2 * zoom <= line_samples && 2 * zoom < n / 16; zoom *= 2) {
        const double further = noise_at(2 * zoom);
        if (!(further > CORRELATED_NOISE_GROWTH * out.noise)) break;
        out.noise = further;
      }
    }
    if (zoom > 1) {
      out.pixel = static_cast<double>(zoom) * spacing;
      s = continuum_removed(r, block * zoom);
      // Between the recorded samples the interpolation smooths the noise;
      // differences a pixel apart at the samples' own phase show it whole:
      // of the `zoom` phases, the largest.
      const size_t step = zoom * std::max<size_t>(1, stride / zoom);
      double whole = 0;
      for (size_t phase = 0; phase < zoom; ++phase) whole = std::max(whole, noise_of(zoom, step, phase));
      if (whole > 0) out.noise = whole;
      candidates = candidates_of(x, r, s, threshold * out.noise, zoom);
    }
    if (candidates.empty()) return out;
  }
  // Widths for grouping: at most three times the lines' median (a wide
  // estimate, a line on another's wing, would join lines that are apart).
  std::vector<double> widths;
  for (const auto& c : candidates) widths.push_back(c.width);
  const double cap = 3 * std::max(median_of(widths), 2 * spacing);
  const auto width_of = [&](const Candidate& c) { return std::min(c.width, cap); };
  // A fit's error assumes independent samples; interpolated ones are
  // `zoom` to a recorded pixel and, between the recorded ones, scatter
  // less: their fits' errors come out smaller by sqrt(zoom) and a quarter
  // more (measured on lamps resampled to 4 and 16 times their samples:
  // 0.40 and 0.19 of the errors at their own sampling, positions the same).
  const double error_scale = zoom > 1 ? INTERPOLATED_ERROR * std::sqrt(static_cast<double>(zoom)) : 1.0;
  const auto keep = [&](std::vector<DetectedLine>& into, const Candidate& c, double amp, double centre, double sigma,
                        double error) {
    // A fit that ran away from the line it started on is no measurement.
    const double width = width_of(c);
    const double fwhm = sigma * kFwhmPerSigma;
    if (!(amp > 0) || std::fabs(centre - x[c.i]) > std::max(width, 1.0) || fwhm > 4 * width || fwhm < 0.25 * width ||
        !(error < width))
      return false;
    into.push_back({centre, error * error_scale, fwhm, amp, amp / out.noise, false});
    return true;
  };
  // Lines closer than 1.5 times their widths are fitted together (up to
  // three): each alone would take its neighbour's wing for its own.
  std::vector<std::pair<size_t, size_t>> groups;  // [first, end) of candidates
  for (size_t g = 0; g < candidates.size();) {
    size_t end = g + 1;
    if (!candidates[g].saturated)
      while (end < candidates.size() && end - g < 3 && !candidates[end].saturated &&
             x[candidates[end].i] - x[candidates[end - 1].i] <
                 1.5 * std::max(width_of(candidates[end]), width_of(candidates[end - 1])))
        ++end;
    groups.push_back({g, end});
    g = end;
  }
  // The region of lines first to last: 1.5 widths either side (at least 5
  // samples).
  const auto region = [&](const Candidate& first, const Candidate& last) {
    const long before = std::max<long>(5, std::lround(1.5 * width_of(first) / spacing));
    const long after = std::max<long>(5, std::lround(1.5 * width_of(last) / spacing));
    const size_t a = static_cast<size_t>(std::max<long>(0, static_cast<long>(first.i) - before));
    const size_t b = std::min(n, last.i + static_cast<size_t>(after) + 1);
    return std::make_pair(a, b);
  };
  const auto fit_one = [&](const Candidate& c, std::vector<DetectedLine>& into) {
    if (c.saturated) {
      // The middle of its flanks; uncertain by a tenth of its width.
      into.push_back({c.middle, std::max(0.1 * c.width, 0.05), c.width, s[c.i], s[c.i] / out.noise, true});
      return;
    }
    const auto [a, b] = region(c, c);
    if (b - a < 8) return;
    const GaussFit f = fit_gauss_from(x.subspan(a, b - a), std::span<const double>(r.data() + a, b - a),
                                      {s[c.i], x[c.i], width_of(c) / kFwhmPerSigma, 0.0, continuum(c.i)});
    if (f.converged) keep(into, c, f.params[0], f.params[1], std::fabs(f.params[2]), f.error[1]);
  };
  const auto fit_group = [&](size_t g, size_t end, std::vector<DetectedLine>& into) {
    if (end - g == 1) return fit_one(candidates[g], into);
    const auto [a, b] = region(candidates[g], candidates[end - 1]);
    std::vector<std::array<double, 3>> starts;
    for (size_t k = g; k < end; ++k)
      starts.push_back({s[candidates[k].i], x[candidates[k].i], width_of(candidates[k]) / kFwhmPerSigma});
    const BlendFit f = fit_blend(x.subspan(a, b - a), std::span<const double>(r.data() + a, b - a), starts, 0.0,
                                 continuum((candidates[g].i + candidates[end - 1].i) / 2));
    std::vector<DetectedLine> blend;
    bool all = f.converged;
    for (size_t k = g; k < end && all; ++k)
      all = keep(blend, candidates[k], f.lines[k - g][0], f.lines[k - g][1], f.lines[k - g][2], f.centre_error[k - g]);
    if (all) {
      into.insert(into.end(), blend.begin(), blend.end());
      return;
    }
    // The blend did not fit: each line alone rather than none.
    for (size_t k = g; k < end; ++k) fit_one(candidates[k], into);
  };
  // The fits share out over the cores (a lamp has a hundred lines).
  const size_t parts = std::max<size_t>(1, std::min<size_t>({std::thread::hardware_concurrency(), 4, groups.size() / 16}));
  std::vector<std::vector<DetectedLine>> found(parts);
  run_parts(parts, [&](size_t k) {
    for (size_t q = k; q < groups.size(); q += parts) fit_group(groups[q].first, groups[q].second, found[k]);
  });
  for (const auto& part : found) out.lines.insert(out.lines.end(), part.begin(), part.end());
  std::sort(out.lines.begin(), out.lines.end(),
            [](const DetectedLine& a, const DetectedLine& b) { return a.position < b.position; });
  // Two candidates that fitted to one line count once (the stronger).
  std::vector<DetectedLine> kept;
  for (const auto& l : out.lines) {
    if (!kept.empty() && l.position - kept.back().position < 0.25 * std::min(l.fwhm, kept.back().fwhm)) {
      if (l.height > kept.back().height) kept.back() = l;
      continue;
    }
    kept.push_back(l);
  }
  out.lines.swap(kept);
  // The lines' width: the median of the brighter half (faint detections,
  // many of them noise, are narrower or wider at random).
  std::vector<double> snr, fitted;
  for (const auto& l : out.lines)
    if (!l.saturated) snr.push_back(l.snr);
  const double middle = median_of(snr);
  for (const auto& l : out.lines)
    if (!l.saturated && l.snr >= middle) fitted.push_back(l.fwhm);
  out.median_fwhm = median_of(fitted);
  return out;
}

}  // namespace prismalux
