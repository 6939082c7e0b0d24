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
// A line whose centre the fit gives more loosely than this (px: a blend, a
// line on a brighter one's wing) measures no shift.
constexpr double SHIFT_MAX_ERROR = 0.25;

}  // namespace


namespace {

// The rows of `raw` with positions within `half` px of `centre`, by position.
std::vector<std::pair<double, Eigen::Index>> rows_near(const SpectrumTable& raw, double centre, double half) {
  std::vector<std::pair<double, Eigen::Index>> rows;
  for (Eigen::Index i = 0; i < raw.rows(); ++i)
    if (std::fabs(raw(i, 0) - centre) <= half) rows.push_back({raw(i, 0), i});
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct ChannelLine {
  ShiftFit::Problem problem = ShiftFit::Problem::NotFound;
  double position = 0, error = 0, fwhm = 0;
};

// The lines of one kind (sgn) in channel c of the rows within `half` px of
// `centre`.
LineSearch lines_near(const SpectrumTable& raw, int c, double centre, double half, int sgn) {
  const auto rows = rows_near(raw, centre, half);
  std::vector<double> x, y;
  for (const auto& r : rows) x.push_back(r.first), y.push_back(raw(r.second, c));
  return find_lines(x, y, sgn, SHIFT_MIN_SNR);
}

// The raw position of the row nearest `x`.
double nearest_row(const SpectrumTable& raw, double x) {
  double best = raw(0, 0);
  for (Eigen::Index i = 1; i < raw.rows(); ++i)
    if (std::fabs(raw(i, 0) - x) < std::fabs(best - x)) best = raw(i, 0);
  return best;
}

// The line of one kind (sgn) nearest `predicted` in channel c, its centre
// within `search` px. It is measured in a window of its own, centred on the
// row nearest it and three of its widths wide on either side (at least
// SHIFT_FIT_MARGIN px): the same rows whatever the search, so that the
// same spectrum gives the same position.
ChannelLine channel_line(const SpectrumTable& raw, int c, double predicted, double search, int sgn) {
  ChannelLine out;
  const LineSearch found = lines_near(raw, c, predicted, search + SHIFT_FIT_MARGIN, sgn);
  const DetectedLine* nearest = nullptr;
  for (const DetectedLine& l : found.lines) {
    if (std::fabs(l.position - predicted) > search) continue;
    if (!nearest || std::fabs(l.position - predicted) < std::fabs(nearest->position - predicted)) nearest = &l;
  }
  if (!nearest) return out;
  DetectedLine line = *nearest;
  LineSearch own;
  for (int pass = 0; pass < 3; ++pass) {
    const double centre = nearest_row(raw, line.position);
    const double half = std::max(SHIFT_FIT_MARGIN, 8 * std::ceil(3 * line.fwhm / 8));
    own = lines_near(raw, c, centre, half, sgn);
    const DetectedLine* again = nullptr;
    for (const DetectedLine& l : own.lines)
      if (std::fabs(l.position - line.position) <= std::max(1.0, line.fwhm) &&
          (!again || std::fabs(l.position - line.position) < std::fabs(again->position - line.position)))
        again = &l;
    if (!again) return out;
    line = *again;
    if (nearest_row(raw, line.position) == centre) break;
  }
  if (std::fabs(line.position - predicted) > search) return out;
  // No stronger line of its kind within two of its widths: that one would
  // be the line, this a bump on its wing.
  for (const DetectedLine& l : own.lines)
    if (l.height > line.height && std::fabs(l.position - line.position) <= 2 * std::max(line.fwhm, 1.0)) {
      out.problem = ShiftFit::Problem::Ambiguous;
      return out;
    }
  if (!(line.error <= SHIFT_MAX_ERROR)) {
    out.problem = ShiftFit::Problem::Loose;
    out.error = line.error;
    return out;
  }
  // A line the data's end cuts is no measurement.
  const auto [lo, hi] = raw_span(raw);
  const double reach = 3 * std::max(line.fwhm, 1.0);
  if (line.position - reach < lo || line.position + reach > hi) {
    out.problem = ShiftFit::Problem::Edge;
    return out;
  }
  out.problem = ShiftFit::Problem::None;
  out.position = line.position;
  out.error = std::isfinite(line.error) ? line.error : 0.1;
  out.fwhm = line.fwhm;
  return out;
}

// One kind, every channel.
ShiftFit fit_kind(const SpectrumTable& raw, double predicted, double search, int sgn) {
  ShiftFit out;
  out.dip = sgn < 0;
  struct Channel {
    double position, error, fwhm;
  };
  std::vector<Channel> found;
  ShiftFit::Problem worst = ShiftFit::Problem::NotFound;
  for (int c = 1; c <= channel_count_capped(raw); ++c) {
    const ChannelLine l = channel_line(raw, c, predicted, search, sgn);
    if (l.problem == ShiftFit::Problem::None) found.push_back({l.position, l.error, l.fwhm});
    else if (l.problem != ShiftFit::Problem::NotFound) worst = l.problem, out.loose_error = l.error;
  }
  if (found.empty()) {
    out.problem = worst;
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
  for (const auto& f : found) m.fwhm += f.fwhm / static_cast<double>(found.size());
  for (const auto& f : found)
    if (std::fabs(f.position - m.position) >
        3 * std::sqrt(f.error * f.error + SHIFT_ERROR_FLOOR * SHIFT_ERROR_FLOOR + m.error * m.error)) {
      out.problem = ShiftFit::Problem::Disagree;
      return out;
    }
  out.line = m;
  return out;
}

}  // namespace

ShiftFit fit_line_near(const SpectrumTable& raw, double predicted, double search, ShiftLook look) {
  const auto [lo, hi] = raw_span(raw);
  if (!(predicted >= lo && predicted <= hi)) {
    ShiftFit out;
    out.problem = ShiftFit::Problem::Outside;
    return out;
  }
  if (look == ShiftLook::Peak) return fit_kind(raw, predicted, search, 1);
  ShiftFit dip = fit_kind(raw, predicted, search, -1);
  if (look == ShiftLook::Dip || dip.problem != ShiftFit::Problem::NotFound) return dip;
  return fit_kind(raw, predicted, search, 1);
}

void add_shift_positions(Calibration& c, const SpectrumTable& raw, double search) {
  for (auto& l : c.lines) {
    if (!l.used || !std::isfinite(l.position)) continue;
    // The kind found nearer the line's own position.
    std::optional<ShiftFit> best;
    for (const ShiftLook look : {ShiftLook::Peak, ShiftLook::Dip}) {
      const ShiftFit f = fit_line_near(raw, l.position, search, look);
      if (!f.line || (best && std::fabs(f.line->position - l.position) >= std::fabs(best->line->position - l.position)))
        continue;
      best = f;
    }
    if (!best) continue;
    l.shift_position = best->line->position;
    l.shift_dip = best->dip;
  }
}

const CalibrationLine* stored_shift_line(const Calibration& c, double wavelength) {
  for (const auto& l : c.lines)
    if (std::fabs(l.wavelength - wavelength) <= 0.005 && std::isfinite(l.shift_position)) return &l;
  return nullptr;
}

std::optional<double> stored_shift_position(const Calibration& c, double wavelength) {
  const CalibrationLine* l = stored_shift_line(c, wavelength);
  return l ? std::optional<double>(l->shift_position) : std::nullopt;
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
