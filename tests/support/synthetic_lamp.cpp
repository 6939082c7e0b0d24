#include "synthetic_lamp.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace prismalux {

double LampCase::wavelength(double x) const {
  const double t = (x - centre) / half;
  double v = 0;
  for (size_t k = truth.size(); k-- > 0;) v = v * t + truth[k];
  return v;
}

double LampCase::slope(double x) const {
  const double t = (x - centre) / half;
  double v = 0;
  for (size_t k = truth.size(); k-- > 1;) v = v * t + static_cast<double>(k) * truth[k];
  return v / half;
}

LampCase make_lamp(std::uint64_t seed, const LineList& list, const std::string& lists, const LampRecipe& r) {
  // Drawn from the list's lines of the pattern search: its lines only to be
  // matched are lines some lamps show, on other lamps' intensity scales.
  LineList full = list;
  std::erase_if(full.lines, [](const ListLine& l) { return !l.searched; });
  std::mt19937_64 rng(seed);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto log_uniform = [&](double a, double b) { return std::exp(uniform(std::log(a), std::log(b))); };
  LampCase lamp;
  lamp.lists = lists;
  const int n = r.pixels > 0 ? r.pixels : static_cast<int>(uniform(1024, 4096));
  lamp.centre = 0.5 * (n - 1);
  lamp.half = 0.5 * (n - 1);
  std::vector<double> waves;
  for (const auto& l : full.lines) waves.push_back(l.wavelength);
  std::sort(waves.begin(), waves.end());
  lamp.snr = log_uniform(r.min_snr, r.max_snr);
  lamp.fwhm = uniform(r.min_fwhm, r.max_fwhm);
  // A dispersion, a window of the list inside what a CCD records (3000 to
  // 11000 A) and the lamp's lines in it, at the list's intensities off by up
  // to 3 either way, until at least min_lines of them stand out (6 times the
  // noise) with no gap wider than a quarter of the detector between them and
  // none wider than a tenth at its ends: a lamp chosen for the
  // spectrograph's range.
  struct Emission {
    double x, height;
  };
  std::vector<Emission> lines;
  std::vector<size_t> inside;
  double wlo = 0, whi = 0;
  for (int attempt = 0;; ++attempt) {
    const double d = std::min(log_uniform(r.min_dispersion, r.max_dispersion), 8000.0 / (n - 1));
    const double width = d * (n - 1);
    const double lo = uniform(std::max(3000.0, waves.front() - 0.3 * width), std::min(11000.0, waves.back() + 0.3 * width) - width);
    const double sign = uniform(0, 1) < 0.5 ? 1 : -1;
    // The grating equation's shape: with u = t * u_max the camera's angle
    // (half the detector over the focal length), lambda follows
    // sin(beta0 + atan u), whose expansion to u^3 gives the dispersion a
    // slope tan(beta0) u_max and a curvature 1.5 u_max^2 across; together
    // up to max_nonlinearity.
    const double q = uniform(0, r.max_nonlinearity);
    const double u_max = std::min(uniform(0.02, 0.12), std::sqrt(q / 1.5));
    const double tan_beta = (uniform(0, 1) < 0.5 ? 1 : -1) * std::max(0.0, q - 1.5 * u_max * u_max) / (2 * u_max);
    const double big = 0.5 * width;  // dλ/dt at the centre
    const double a2 = -big * tan_beta * u_max / 2, a3 = -big * u_max * u_max / 2;
    lamp.truth = {lo + 0.5 * width, sign * big, sign * a2, sign * a3};
    lamp.nonlinearity = q;
    lamp.dispersion = sign * big / lamp.half;
    const double w0 = lamp.wavelength(0), w1 = lamp.wavelength(n - 1);
    wlo = std::min(w0, w1), whi = std::max(w0, w1);
    const double span = whi - wlo;
    lines.clear();
    inside.clear();
    std::vector<size_t> inside_line;  // index into lines
    for (size_t i = 0; i < full.lines.size(); ++i) {
      const double w = full.lines[i].wavelength;
      if (w < wlo - 0.02 * span || w > whi + 0.02 * span) continue;
      // The position: Newton on the truth from the linear guess.
      double x = lamp.centre + (w - lamp.truth[0]) / lamp.dispersion;
      for (int k = 0; k < 30; ++k) x -= (lamp.wavelength(x) - w) / lamp.slope(x);
      const double intensity = std::isfinite(full.lines[i].intensity) ? full.lines[i].intensity : 100;
      if (w >= wlo && w <= whi) inside.push_back(i), inside_line.push_back(lines.size());
      lines.push_back({x, intensity * log_uniform(1 / 3.0, 3.0)});
    }
    std::vector<double> heights;
    for (const auto& e : lines) heights.push_back(e.height);
    std::sort(heights.begin(), heights.end());
    const double median = heights.empty() ? 1 : heights[heights.size() / 2];
    for (auto& e : lines) e.height *= lamp.snr / median;
    std::vector<double> at = {0.0, n - 1.0};
    for (size_t k : inside_line)
      if (lines[k].height >= 6) at.push_back(lines[k].x);
    std::sort(at.begin(), at.end());
    double gap = 0;
    for (size_t k = 1; k < at.size(); ++k) gap = std::max(gap, at[k] - at[k - 1]);
    const bool ends = at.size() > 2 && at[1] - at[0] <= 0.1 * (n - 1) && at[at.size() - 1] - at[at.size() - 2] <= 0.1 * (n - 1);
    if ((static_cast<int>(at.size()) - 2 >= r.min_lines && gap <= 0.25 * (n - 1) && ends) || attempt > 5000) break;
  }
  const double span = whi - wlo;
  const double w0 = lamp.wavelength(0), w1 = lamp.wavelength(n - 1);
  const double err_lo = uniform(-0.1, 0.1) * span, err_hi = uniform(-0.1, 0.1) * span;
  lamp.range = {w0 + (w0 < w1 ? err_lo : err_hi), w1 + (w0 < w1 ? err_hi : err_lo)};
  lamp.lines_in_range = static_cast<int>(inside.size());
  // 10 % of the lines inside are left out of the list given; 10 % more
  // lines that no list knows.
  const size_t spurious = (inside.size() + 9) / 10;
  for (size_t k = 0; k < spurious; ++k)
    lines.push_back({uniform(0, n - 1), lamp.snr * log_uniform(0.3, 3.0)});
  std::vector<char> drop(full.lines.size(), 0);
  std::shuffle(inside.begin(), inside.end(), rng);
  for (size_t k = 0; k < inside.size() / 10; ++k) drop[inside[k]] = 1;
  lamp.given.name = lists;
  for (size_t i = 0; i < full.lines.size(); ++i)
    if (!drop[i]) lamp.given.lines.push_back(full.lines[i]);

  // The samples: every line integrated over each pixel, a faint sloping
  // continuum, Gaussian noise of 1.
  lamp.raw = SpectrumTable::Zero(n, 2);
  const double sigma = lamp.fwhm / 2.3548200450309493;
  std::normal_distribution<double> noise(0, 1);
  for (int i = 0; i < n; ++i) {
    lamp.raw(i, 0) = i;
    lamp.raw(i, 1) = 5 + 2.0 * i / n + noise(rng);
  }
  for (const auto& e : lines) {
    const int a = std::max(0, static_cast<int>(std::floor(e.x - 6 * sigma)));
    const int b = std::min(n - 1, static_cast<int>(std::ceil(e.x + 6 * sigma)));
    for (int i = a; i <= b; ++i) {
      const double u0 = (i - 0.5 - e.x) / (sigma * std::sqrt(2.0)), u1 = (i + 0.5 - e.x) / (sigma * std::sqrt(2.0));
      // Height is the peak of the continuous profile; the pixel holds its mean.
      lamp.raw(i, 1) += e.height * sigma * std::sqrt(M_PI / 2) * (std::erf(u1) - std::erf(u0));
    }
  }
  return lamp;
}

double worst_error_px(const LampCase& lamp, const Relation& relation, std::optional<std::pair<double, double>> valid) {
  double worst = 0;
  for (Eigen::Index i = 0; i < lamp.raw.rows(); ++i) {
    const double x = lamp.raw(i, 0);
    if (valid && (x < valid->first || x > valid->second)) continue;
    worst = std::max(worst, std::fabs((relation(x) - lamp.wavelength(x)) / lamp.slope(x)));
  }
  return worst;
}

}  // namespace prismalux
