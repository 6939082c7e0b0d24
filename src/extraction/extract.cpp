/*
 * Reduces a two-dimensional frame to a table of light against position along a trace, with a noise
 * value for each position and channel. For one channel at a time, extract fits the background and
 * takes a plain sum, builds the profile across the trace from those sums, settles the gain, and
 * then sums again for the final values. The order matters: the profile divides by the first sums,
 * and the gain and the final weights need the profile. Background, aperture and profile all use
 * offsets from t.centre(u), so a tilted trace shares one coordinate. extraction_how puts the
 * settings and the outcome into words.
 */
#include "extraction/extract.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "extraction/plane.h"

namespace prismalux {
namespace {

// The background beside the trace at one position: a straight line across,
// fitted to the pixels of the bands with those more than three scatters off
// left out (stars, hot pixels, cosmic-ray hits).
struct Background {
  double a = 0, b = 0;  // value at across-position v: a + b (v - centre)
  double var = 0;       // one pixel's variance about it
  double var_fit = 0;   // the variance of the fitted level at the centre
  // Stays false with fewer than three pixels, or when clipping leaves fewer than two; extract then
  // gives the position 0 with infinite noise.
  bool ok = false;
};

// `d` holds offsets from the centre and `x` the pixel values, paired by index. A first cut about
// the median is followed by up to four rounds of least squares, stopping early once the set of
// kept pixels no longer changes.
Background fit_background(const std::vector<double>& d, const std::vector<double>& x) {
  Background bg;
  const size_t n = d.size();
  if (n < 3) return bg;
  // median_of works on a copy, so `x` keeps its pairing with `d`.
  std::vector<double> copy = x;
  const double med = median_of(copy);
  double s = mad_sigma(x, med);
  // A floor for bands without noise (a synthetic or a clipped frame), where
  // anything off the level is not background.
  const double floor = 1e-6 * std::max(std::fabs(med), 1.0);
  std::vector<char> keep(n, 1);
  for (size_t i = 0; i < n; ++i) keep[i] = std::fabs(x[i] - med) <= std::max(3 * s, floor);
  bool both = false;
  for (int round = 0; round < 4; ++round) {
    double n0 = 0, sd = 0, sx = 0, sdd = 0, sdx = 0;
    bool left = false, right = false;
    for (size_t i = 0; i < n; ++i)
      if (keep[i]) {
        n0 += 1, sd += d[i], sx += x[i], sdd += d[i] * d[i], sdx += d[i] * x[i];
        left = left || d[i] < 0, right = right || d[i] > 0;
      }
    if (n0 < 2) return bg;
    // A slope needs at least four pixels with some on either side of the centre; from one side it
    // would be extrapolated under the aperture. Otherwise the level is the plain mean and b is 0.
    both = left && right && n0 >= 4;
    const double md = sd / n0, mx = sx / n0, vdd = sdd / n0 - md * md;
    bg.b = both && vdd > 0 ? (sdx / n0 - md * mx) / vdd : 0;
    bg.a = mx - bg.b * md;
    double rss = 0;
    for (size_t i = 0; i < n; ++i)
      if (keep[i]) rss += std::pow(x[i] - bg.a - bg.b * d[i], 2);
    const double dof = n0 - (both ? 2 : 1);
    s = dof > 0 ? std::sqrt(rss / dof) : 0;
    bg.var = s * s;
    // The variance of the mean, plus the slope's variance carried from the mean offset md to the
    // centre. With var 4, n0 20, md 5 and vdd 100 that is 0.2 + 0.05 = 0.25.
    bg.var_fit = bg.var / n0 + (both && vdd > 0 ? bg.var * md * md / (n0 * vdd) : 0);
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      // The test runs over all pixels, not just the kept ones, so a pixel dropped by the first
      // flat cut can return once the slope is known.
      const char k = std::fabs(x[i] - bg.a - bg.b * d[i]) <= std::max(3 * s, floor);
      changed = changed || k != keep[i];
      keep[i] = k;
    }
    if (!changed) break;
  }
  bg.ok = true;
  return bg;
}

// The running median of `v` over 2 half + 1 values.
std::vector<double> running_median(const std::vector<double>& v, long half) {
  const long n = static_cast<long>(v.size());
  std::vector<double> out(v.size());
  std::vector<double> w;
  for (long i = 0; i < n; ++i) {
    w.clear();
    // The window is cut short at both ends, and undefined values are left out of the median.
    for (long j = std::max(0L, i - half); j <= std::min(n - 1, i + half); ++j)
      if (std::isfinite(v[static_cast<size_t>(j)])) w.push_back(v[static_cast<size_t>(j)]);
    // NAN when the window holds nothing finite: the gain estimate skips such a position, and the
    // final pass takes its variance as 0.
    out[static_cast<size_t>(i)] = w.empty() ? NAN : median_of(w);
  }
  return out;
}

// The light's share per pixel at offsets across from the centre, measured
// on the frame in steps of a tenth of a pixel.
struct Profile {
  // Entry k of `share` belongs to offset from + k * step.
  double from = 0, step = 0.1;
  std::vector<double> share;
  // Interpolates linearly between entries and gives 0 beyond them. With from = -5, an offset of
  // -4.87 is k = 1.3, so 0.7 of share[1] plus 0.3 of share[2].
  double operator()(double d) const {
    const double k = (d - from) / step;
    if (!(k >= 0) || k > static_cast<double>(share.size() - 1)) return 0;
    const size_t i = static_cast<size_t>(k);
    if (i + 1 >= share.size()) return share.back();
    const double f = k - static_cast<double>(i);
    return share[i] * (1 - f) + share[i + 1] * f;
  }
};

// A Gaussian of width `sigma` integrated over one pixel.
double gauss_pixel(double d, double sigma) {
  const double s = sigma * std::sqrt(2.0);
  return 0.5 * (std::erf((d + 0.5) / s) - std::erf((d - 0.5) / s));
}

}  // namespace

// `t` must belong to `f`. When the aperture is too narrow, the result comes back with `error` set
// and its table not yet filled.
Extraction extract(const Frame& f, const Trace& t, const ExtractOptions& o) {
  Extraction e;
  const long along = along_size(f, t), across = across_size(f, t);
  const double sigma = std::max(t.sigma, 0.3);
  // Half the aperture: a requested full width comes first, then the band's own half height, then
  // four sigma. A sigma of 1.2 gives 4.8 px, with a gap of 2.4 and bands 10 px wide unless the
  // options set them.
  const double A = o.aperture ? 0.5 * *o.aperture : t.band ? t.band_half : std::max(4 * sigma, 1.5);
  // The aperture's edges about the centre.
  const double lo = o.edges ? std::min(o.edges->first, o.edges->second) : -A;
  const double hi = o.edges ? std::max(o.edges->first, o.edges->second) : A;
  const double gap = o.background ? o.background->first : t.band ? std::max(3.0, 0.5 * A) : std::max(2 * sigma, 2.0);
  const double band = o.background ? o.background->second : t.band ? std::max(10.0, 2 * A) : std::max(8 * sigma, 10.0);
  e.half_width = 0.5 * (hi - lo), e.gap = gap, e.band = band;
  e.low_edge = lo, e.high_edge = hi;
  // Written as a negation so that a NaN width is refused too.
  if (!(hi - lo >= 0.5)) {
    e.error = "an aperture of " + format_rounded(hi - lo, 2) + " px is too narrow (at least half a pixel)";
    return e;
  }
  {
    // Room is judged once, at the middle of the trace, and asks for at least 3 px of band beyond
    // the gap. With lo = -4.8 and gap = 2.4, a centre at 10 leaves -0.2 and the low side does not
    // count; at 10.5 it does.
    const double c = t.centre(0.5 * static_cast<double>(along - 1));
    const bool low = c + lo - gap - 3 >= 0, high = c + hi + gap + 3 <= static_cast<double>(across - 1);
    // Without room for a band beside the aperture (a lamp's slit that fills
    // the frame), nothing is taken away: said in how it was extracted.
    e.band_sides = low + high;
  }
  const int channels = f.channels;
  e.table = new_table(along, channels + 1);
  e.noise.resize(along, channels);
  for (long u = 0; u < along; ++u) e.table(u, 0) = static_cast<double>(u);
  // Shared by the channels: one saturated channel marks the position.
  std::vector<char> saturated(static_cast<size_t>(along), 0);
  const double inf = std::numeric_limits<double>::infinity();
  e.gain_from_header = std::isfinite(f.gain) && f.gain > 0;

  for (int ch = 0; ch < channels; ++ch) {
    const Plane pl = plane_of(f, channel_data(f, ch), t.along_rows);
    // First pass: the background and the plain sum at every position.
    std::vector<Background> bgs(static_cast<size_t>(along));
    // NAN marks positions the first pass could not measure; the later steps test for it.
    std::vector<double> sum(static_cast<size_t>(along), NAN), var_pix(static_cast<size_t>(along), NAN);
    std::vector<double> d, x;
    for (long u = 0; u < along; ++u) {
      const double c = t.centre(static_cast<double>(u));
      d.clear(), x.clear();
      const long v_lo = std::max(0L, static_cast<long>(std::ceil(c + lo - gap - band - 0.5)));
      const long v_hi = std::min(across - 1, static_cast<long>(std::floor(c + hi + gap + band + 0.5)));
      for (long v = v_lo; v <= v_hi; ++v) {
        const double off = static_cast<double>(v) - c;
        // Leaves out the aperture and the gap, so that the light's wings do not raise the fitted
        // background.
        if (off > lo - gap && off < hi + gap) continue;
        const float p = pl.at(u, v);
        if (std::isfinite(p)) d.push_back(off), x.push_back(p);
      }
      Background& bg = bgs[static_cast<size_t>(u)];
      // Without room for a band the background is 0 and counts as ok, otherwise the position would
      // be dropped.
      bg = e.band_sides ? fit_background(d, x) : Background{0, 0, 0, 0, true};
      if (!bg.ok) continue;
      var_pix[static_cast<size_t>(u)] = bg.var;
      double s = 0;
      bool any = false;
      for (long v = std::max(0L, static_cast<long>(std::floor(c + lo))); v <= std::min(across - 1, static_cast<long>(std::ceil(c + hi))); ++v) {
        const double w = overlap(v, c + lo, c + hi);
        const float p = pl.at(u, v);
        // Undefined pixels are simply missing from this first sum; the final pass makes up for
        // them.
        if (w > 0 && std::isfinite(p)) s += w * (p - bg.a - bg.b * (static_cast<double>(v) - c)), any = true;
        if (w > 0 && std::isfinite(f.saturation) && p >= f.saturation) saturated[static_cast<size_t>(u)] = 1;
      }
      if (any) sum[static_cast<size_t>(u)] = s;
    }
    // One pixel's background variance, smoothed along.
    const std::vector<double> var_bg = running_median(var_pix, 25);

    // The profile, from the positions where the light is clear of noise.
    Profile prof;
    prof.from = lo - 1;
    // The grid reaches one pixel beyond the aperture on both sides. Edges at -4 and 4 give 10 /
    // 0.1 + 1 = 101 entries, from -5 to 5.
    const size_t nbins = static_cast<size_t>(std::ceil((hi - lo + 2) / prof.step)) + 1;
    std::vector<double> num(nbins, 0), den(nbins, 0);
    for (long u = 0; u < along; ++u) {
      const Background& bg = bgs[static_cast<size_t>(u)];
      const double F = sum[static_cast<size_t>(u)];
      // Every position, however faint: choosing the bright ones would
      // choose their upward noise too.
      if (!bg.ok || !std::isfinite(F)) continue;
      const double c = t.centre(static_cast<double>(u));
      for (long v = std::max(0L, static_cast<long>(std::floor(c + lo - 1))); v <= std::min(across - 1, static_cast<long>(std::ceil(c + hi + 1))); ++v) {
        const float p = pl.at(u, v);
        const double off = static_cast<double>(v) - c;
        const long k = std::lround((off - prof.from) / prof.step);
        if (!std::isfinite(p) || k < 0 || k >= static_cast<long>(nbins)) continue;
        // Light and sums are added up separately and divided afterwards, so faint positions weigh
        // little and none is divided by a sum near zero. Pixels of 30 and 3 at sums of 100 and 10
        // give 33 / 110 = 0.3.
        num[static_cast<size_t>(k)] += p - bg.a - bg.b * off;
        den[static_cast<size_t>(k)] += F;
      }
    }
    prof.share.assign(nbins, NAN);
    size_t filled = 0;
    for (size_t k = 0; k < nbins; ++k)
      if (den[k] > 0) prof.share[k] = num[k] / den[k], ++filled;
    // Too few filled steps to interpolate: a Gaussian of the trace's width stands in for the
    // measured profile.
    if (filled < 3) {
      for (size_t k = 0; k < nbins; ++k) prof.share[k] = gauss_pixel(prof.from + static_cast<double>(k) * prof.step, sigma);
    } else {
      // Empty steps (a trace that is not tilted fills only some) from their
      // neighbours.
      long last = -1;
      // Steps before the first filled one copy it, and steps between two filled ones lie on a
      // line. Shares of 0.2 at step 3 and 0.4 at step 7 put 0.25 at step 4.
      for (long k = 0; k < static_cast<long>(nbins); ++k) {
        if (!std::isfinite(prof.share[static_cast<size_t>(k)])) continue;
        for (long j = last + 1; j < k; ++j)
          prof.share[static_cast<size_t>(j)] =
              last < 0 ? prof.share[static_cast<size_t>(k)]
                       : prof.share[static_cast<size_t>(last)] + (prof.share[static_cast<size_t>(k)] - prof.share[static_cast<size_t>(last)]) *
                                                                     static_cast<double>(j - last) / static_cast<double>(k - last);
        last = k;
      }
      for (long j = last + 1; j < static_cast<long>(nbins); ++j) prof.share[static_cast<size_t>(j)] = prof.share[static_cast<size_t>(last)];
      // Smoothed over half a pixel, then no share below 0.
      std::vector<double> smooth(nbins);
      // Written to a separate vector, so that the averages use unsmoothed neighbours; at the ends
      // fewer than five values are averaged.
      for (long k = 0; k < static_cast<long>(nbins); ++k) {
        double a = 0;
        int n = 0;
        for (long j = std::max(0L, k - 2); j <= std::min<long>(static_cast<long>(nbins) - 1, k + 2); ++j) a += prof.share[static_cast<size_t>(j)], ++n;
        smooth[static_cast<size_t>(k)] = std::max(a / n, 0.0);
      }
      prof.share = std::move(smooth);
    }

    // The gain: from the header, else from how the pixels scatter about
    // the profile as the light rises (variance = background's + light / gain).
    double inv_gain = e.gain_from_header ? 1.0 / f.gain : 0;
    if (!e.gain_from_header) {
      // Least-squares slope through the origin of the excess scatter r * r - vb against the
      // expected light m. Excesses of 50 at m = 100 and 100 at m = 200 give 25000 / 50000 = 0.5, a
      // gain of 2.
      double top = 0, bottom = 0;
      for (long u = 0; u < along; ++u) {
        const Background& bg = bgs[static_cast<size_t>(u)];
        const double F = sum[static_cast<size_t>(u)], vb = var_bg[static_cast<size_t>(u)];
        if (!bg.ok || !std::isfinite(F) || !std::isfinite(vb)) continue;
        const double c = t.centre(static_cast<double>(u));
        // Rounded inwards, so pixels cut by the aperture's edge take no part.
        for (long v = std::max(0L, static_cast<long>(std::ceil(c + lo + 0.5))); v <= std::min(across - 1, static_cast<long>(std::floor(c + hi - 0.5))); ++v) {
          const float p = pl.at(u, v);
          if (!std::isfinite(p)) continue;
          const double off = static_cast<double>(v) - c, m = F * prof(off);
          if (!(m > 0)) continue;
          const double r = p - bg.a - bg.b * off - m;
          top += (r * r - vb) * m, bottom += m * m;
        }
      }
      // Without a positive slope the inverse gain is 0, which removes the light's own noise from
      // the variances below.
      inv_gain = bottom > 0 && top > 0 ? top / bottom : 0;
    }
    // One entry per channel, with 0 when no gain could be found.
    e.gain.push_back(inv_gain > 0 ? 1 / inv_gain : 0);

    // Second pass: the sum (undefined pixels made up from the profile) or
    // the profile-weighted sum, with their noise.
    std::vector<long> vs;
    // These run in step with `vs`: the weight in the aperture, the value less background, and the
    // profile's share.
    std::vector<double> ws, xs, ps;
    std::vector<char> in;
    for (long u = 0; u < along; ++u) {
      const Background& bg = bgs[static_cast<size_t>(u)];
      const double c = t.centre(static_cast<double>(u));
      const double vb = std::isfinite(var_bg[static_cast<size_t>(u)]) ? var_bg[static_cast<size_t>(u)] : 0;
      vs.clear(), ws.clear(), xs.clear(), ps.clear();
      double share_all = 0;
      // Not clamped to the frame: share_all must also count the parts of the aperture that lie off
      // it, so that `fill` can make them up.
      for (long v = static_cast<long>(std::floor(c + lo)); v <= static_cast<long>(std::ceil(c + hi)); ++v) {
        const double w = overlap(v, c + lo, c + hi);
        if (w <= 0) continue;
        const double off = static_cast<double>(v) - c, share = prof(off);
        share_all += w * share;
        if (v < 0 || v >= across || !bg.ok) continue;
        const float p = pl.at(u, v);
        if (!std::isfinite(p)) continue;
        vs.push_back(v), ws.push_back(w), xs.push_back(p - bg.a - bg.b * off), ps.push_back(share);
      }
      // Infinite noise tells this 0 apart from a measured one.
      if (xs.empty() || !(share_all > 0)) {
        e.table(u, ch + 1) = 0;
        e.noise(u, ch) = inf;
        // Counted in the first channel alone, so that a position is not counted once per channel.
        if (ch == 0) ++e.outside;
        continue;
      }
      for (double& p : ps) p /= share_all;  // the whole aperture holds 1
      double wsum = 0, pcover = 0;
      for (size_t i = 0; i < xs.size(); ++i) wsum += ws[i], pcover += ws[i] * ps[i];
      // With 0.8 of the light covered, the sum is scaled by 1.25. At a fifth or less it is left
      // unscaled, as the factor would mostly enlarge noise.
      const double fill = pcover > 0.2 ? 1 / pcover : 1;  // pixels missing: their share made up
      if (!o.optimal) {
        double F = 0;
        for (size_t i = 0; i < xs.size(); ++i) F += ws[i] * xs[i];
        F *= fill;
        double var = 0;
        for (size_t i = 0; i < xs.size(); ++i) var += ws[i] * ws[i] * (vb + std::max(F * ps[i], 0.0) * inv_gain);
        // An error in the background level is common to all the pixels, so it grows with wsum
        // squared, unlike the pixels' own noise. Ten whole pixels with vb = 4, var_fit = 0.2 and
        // no light term give 40 + 20 = 60, a noise of 7.7.
        var = fill * fill * (var + wsum * wsum * bg.var_fit);
        e.table(u, ch + 1) = F;
        e.noise(u, ch) = std::sqrt(var);
        continue;
      }
      in.assign(xs.size(), 1);
      double F = 0;
      for (size_t i = 0; i < xs.size(); ++i) F += ws[i] * xs[i];
      F *= fill;
      double a_num = 0, a_den = 0, a_bg = 0, a_var = 0;
      // The weights depend on F and F on the weights, so both are found by repetition, starting
      // from the plain sum.
      for (int round = 0; round < 12; ++round) {
        // Cleared in each round because the sums of the last one also give the noise after the
        // loop.
        a_num = a_den = a_bg = a_var = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
          if (!in[i]) continue;
          double V = vb + std::max(F * ps[i], 0.0) * inv_gain;
          // With no variance known, pixels get equal variances instead of a division by zero.
          if (!(V > 0)) V = 1;
          a_num += ws[i] * ps[i] * xs[i] / V;
          a_den += ws[i] * ps[i] * ps[i] / V;
          // How far an error in the background level carries into F; used for the noise alone.
          a_bg += ws[i] * ps[i] / V;
          a_var += ws[i] * ws[i] * ps[i] * ps[i] / V;
        }
        if (!(a_den > 0)) break;
        const double next = a_num / a_den;
        // The pixel farthest off the profile, when more than 5 of its
        // noise, is left out, and the weights found again.
        size_t worst = xs.size();
        // Squared, as z is: 130 where 100 is expected, with V = 25, gives 900 / 25 = 36 and makes
        // the pixel a candidate.
        double most = 25;
        size_t kept = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
          if (!in[i]) continue;
          ++kept;
          const double V = vb + std::max(next * ps[i], 0.0) * inv_gain;
          if (!(V > 0)) continue;
          const double z = std::pow(xs[i] - next * ps[i], 2) / V;
          if (z > most) most = z, worst = i;
        }
        // Must be compared before F takes the new value.
        const bool settled = std::fabs(next - F) <= 1e-9 * std::fabs(next) + 1e-12;
        F = next;
        // One pixel goes per round, since a strong outlier pulls F and makes good pixels look
        // wrong. At least three are kept.
        if (worst < xs.size() && kept > 3) {
          in[worst] = 0;
          ++e.rejected;
          continue;
        }
        if (settled) break;
      }
      e.table(u, ch + 1) = F;
      // The pixels' own noise plus the shared error of the background level; infinite when no
      // pixel carried weight.
      e.noise(u, ch) = a_den > 0 ? std::sqrt(a_var / (a_den * a_den) + std::pow(a_bg / a_den, 2) * bg.var_fit) : inf;
    }
  }
  // Joins neighbouring saturated positions into runs with both ends included: flags at 4, 5, 6 and
  // 9 become (4, 6) and (9, 9).
  for (long u = 0; u < along;) {
    if (!saturated[static_cast<size_t>(u)]) {
      ++u;
      continue;
    }
    long v = u;
    while (v + 1 < along && saturated[static_cast<size_t>(v + 1)]) ++v;
    e.saturated.emplace_back(u, v);
    u = v + 1;
  }
  return e;
}

// Expects the same frame, trace and options that produced `e`; the trace's centres are evaluated
// again here, while widths and band sides come from `e`.
std::string extraction_how(const Frame& f, const Trace& t, const Extraction& e, const ExtractOptions& o) {
  const long along = along_size(f, t);
  const double c0 = t.centre(0), c1 = t.centre(static_cast<double>(along - 1));
  const double cm = t.centre(0.5 * static_cast<double>(along - 1));
  const char* across = t.along_rows ? "y" : "x";
  std::string s = std::string(o.optimal ? "optimal extraction" : "sum") + " over " + format_rounded(2 * e.half_width, 1) +
                  " px across ";
  if (t.band) {
    // The half pixels turn the band's outer edges into its first and last rows: a centre of 14.5
    // with a half height of 5 reads 10-19.
    s += "the band of rows " + format_rounded(cm - t.band_half + 0.5, 0) + "-" + format_rounded(cm + t.band_half - 0.5, 0);
  } else {
    s += "a trace along the " + std::string(t.along_rows ? "rows" : "columns") + " (" + across + " = " +
         format_rounded(c0, 2) + " ... " + format_rounded(cm, 2) + " ... " + format_rounded(c1, 2) + ", order " +
         std::to_string(t.order) + ", width sigma " + format_rounded(t.sigma, 2) + " px";
    if (t.spectra > 1) s += ", spectrum " + std::to_string(t.chosen) + " of " + std::to_string(t.spectra);
    s += ")";
  }
  if (e.band_sides == 0)
    s += ", no background taken away (no room for it beside the aperture)";
  else
    s += ", background from " + std::string(e.band_sides == 2 ? "two bands" : "one band") + " " + format_rounded(e.band, 1) +
         " px wide " + format_rounded(e.gap, 1) + " px beside it";
  return s;
}

}  // namespace prismalux
