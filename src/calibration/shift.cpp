#include "calibration/shift.h"

#include <cmath>

#include <algorithm>

#include "calibration/peaks.h"

namespace prismalux {
namespace {

// A line measured for a shift stands out of the noise by this much; no
// position is better than SHIFT_ERROR_FLOOR px.
constexpr double SHIFT_MIN_SNR = 5;
constexpr double SHIFT_ERROR_FLOOR = 0.02;

}  // namespace


ShiftFit fit_line_near(const SpectrumTable& raw, double predicted, double search, int sgn) {
  ShiftFit out;
  const auto [lo, hi] = raw_span(raw);
  if (!(predicted >= lo && predicted <= hi)) {
    out.problem = ShiftFit::Problem::Outside;
    return out;
  }
  std::vector<std::pair<double, Eigen::Index>> rows;
  for (Eigen::Index i = 0; i < raw.rows(); ++i)
    if (std::fabs(raw(i, 0) - predicted) <= search) rows.push_back({raw(i, 0), i});
  std::sort(rows.begin(), rows.end());
  if (rows.size() < 16) {
    out.problem = ShiftFit::Problem::NotFound;
    return out;
  }
  std::vector<double> x;
  for (const auto& r : rows) x.push_back(r.first);
  struct Channel {
    double position, error;
  };
  std::vector<Channel> found;
  bool ambiguous = false;
  for (int c = 1; c <= channel_count_capped(raw); ++c) {
    std::vector<double> y;
    for (const auto& r : rows) y.push_back(raw(r.second, c));
    // The lines of the preferred kind, else of the other, that stand out.
    LineSearch lines = find_lines(x, y, sgn, SHIFT_MIN_SNR);
    if (lines.lines.empty()) lines = find_lines(x, y, -sgn, SHIFT_MIN_SNR);
    if (lines.lines.empty()) continue;
    const auto nearest = std::min_element(lines.lines.begin(), lines.lines.end(), [&](const auto& a, const auto& b) {
      return std::fabs(a.position - predicted) < std::fabs(b.position - predicted);
    });
    const bool brighter = std::any_of(lines.lines.begin(), lines.lines.end(),
                                      [&](const DetectedLine& l) { return l.height > nearest->height; });
    if (brighter) {
      ambiguous = true;
      continue;
    }
    found.push_back({nearest->position, std::isfinite(nearest->error) ? nearest->error : 0.1});
  }
  if (found.empty()) {
    out.problem = ambiguous ? ShiftFit::Problem::Ambiguous : ShiftFit::Problem::NotFound;
    return out;
  }
  double sw = 0, swx = 0;
  for (const auto& f : found) {
    const double w = 1 / (f.error * f.error + SHIFT_ERROR_FLOOR * SHIFT_ERROR_FLOOR);
    sw += w, swx += w * f.position;
  }
  MeasuredLine m;
  m.position = swx / sw;
  m.error = std::sqrt(1 / sw);
  m.channels = static_cast<int>(found.size());
  for (const auto& f : found)
    if (std::fabs(f.position - m.position) >
        3 * std::sqrt(f.error * f.error + SHIFT_ERROR_FLOOR * SHIFT_ERROR_FLOOR + m.error * m.error)) {
      out.problem = ShiftFit::Problem::Disagree;
      return out;
    }
  out.line = m;
  return out;
}

void add_shift_positions(Calibration& c, const SpectrumTable& raw, double search) {
  for (auto& l : c.lines) {
    if (!l.used || !std::isfinite(l.position)) continue;
    const ShiftFit f = fit_line_near(raw, l.position, search, 1);
    if (f.line) l.shift_position = f.line->position;
  }
}

std::optional<double> stored_shift_position(const Calibration& c, double wavelength) {
  for (const auto& l : c.lines)
    if (std::fabs(l.wavelength - wavelength) <= 0.005 && std::isfinite(l.shift_position)) return l.shift_position;
  return std::nullopt;
}

std::vector<double> positions_of(const Calibration& c, double wavelength, double margin) {
  // Sign changes of relation - wavelength on a fine grid, each refined by
  // bisection.
  constexpr int kSteps = 8192;
  const double lo = c.xmin - margin, hi = c.xmax + margin;
  std::vector<double> found;
  const auto f = [&](double x) { return c.relation(x) - wavelength; };
  double xa = lo, fa = f(lo);
  for (int k = 1; k <= kSteps; ++k) {
    const double xb = lo + (hi - lo) * k / kSteps, fb = f(xb);
    if (fa == 0) found.push_back(xa);
    else if ((fa < 0) != (fb < 0) && fb != 0) {
      double a = xa, b = xb, va = fa;
      for (int i = 0; i < 200 && b - a > 1e-12 * std::max(1.0, std::fabs(a)); ++i) {
        const double mid = (a + b) / 2, vm = f(mid);
        if ((vm < 0) == (va < 0)) a = mid, va = vm;
        else b = mid;
      }
      found.push_back((a + b) / 2);
    }
    xa = xb, fa = fb;
  }
  if (fa == 0) found.push_back(xa);
  return found;
}

}  // namespace prismalux
