#include "calibration/shift.h"

#include <cmath>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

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
// How far a stored line's neighbours are looked for (px: twice apply's
// default search).
constexpr double SHIFT_NEIGHBOURS = 50;

}  // namespace


namespace {

// The rows of a spectrum by position, found once: a spectrum of 10^7 rows
// is searched by halving, not row by row, for every line. Rows already in
// order of position (as nearly all are) are not copied.
class Rows {
 public:
  const SpectrumTable& raw;
  double lo = 0, hi = 0;
  explicit Rows(const SpectrumTable& r) : raw(r) {
    for (Eigen::Index i = 0; i < r.rows() && sorted_; ++i)
      sorted_ = std::isfinite(r(i, 0)) && (i == 0 || r(i - 1, 0) <= r(i, 0));
    if (!sorted_) {
      for (Eigen::Index i = 0; i < r.rows(); ++i)
        if (std::isfinite(r(i, 0))) by_position_.push_back({r(i, 0), i});
      std::stable_sort(by_position_.begin(), by_position_.end());
    }
    std::tie(lo, hi) = raw_span(r);
  }
  size_t size() const { return sorted_ ? static_cast<size_t>(raw.rows()) : by_position_.size(); }
  double position(size_t k) const { return sorted_ ? raw(static_cast<Eigen::Index>(k), 0) : by_position_[k].first; }
  Eigen::Index row(size_t k) const { return sorted_ ? static_cast<Eigen::Index>(k) : by_position_[k].second; }
  // The first at or after position x.
  size_t first_from(double x) const {
    size_t a = 0, b = size();
    while (a < b) {
      const size_t m = a + (b - a) / 2;
      if (position(m) < x) a = m + 1;
      else b = m;
    }
    return a;
  }

 private:
  bool sorted_ = true;
  std::vector<std::pair<double, Eigen::Index>> by_position_;  // finite positions, increasing
};

// The rows with positions within `half` px of `centre`, by position.
std::vector<std::pair<double, Eigen::Index>> rows_near(const Rows& rows, double centre, double half) {
  std::vector<std::pair<double, Eigen::Index>> near;
  for (size_t k = rows.first_from(centre - half); k < rows.size() && rows.position(k) <= centre + half; ++k)
    near.push_back({rows.position(k), rows.row(k)});
  return near;
}

struct ChannelLine {
  ShiftFit::Problem problem = ShiftFit::Problem::NotFound;
  double position = 0, error = 0, fwhm = 0;
};

// The lines of one kind (sgn) in channel c of the rows within `half` px of
// `centre`.
LineSearch lines_near(const Rows& all, int c, double centre, double half, int sgn) {
  const auto rows = rows_near(all, centre, half);
  std::vector<double> x, y;
  for (const auto& r : rows) x.push_back(r.first), y.push_back(all.raw(r.second, c));
  return find_lines(x, y, sgn, SHIFT_MIN_SNR);
}

// The raw position of the row nearest `x`.
double nearest_row(const Rows& rows, double x) {
  const size_t k = rows.first_from(x);
  if (k == rows.size()) return rows.position(k - 1);
  if (k == 0 || rows.position(k) - x < x - rows.position(k - 1)) return rows.position(k);
  return rows.position(k - 1);
}

// The line of one kind (sgn) nearest `predicted` in channel c, its centre
// within `search` px. It is measured in a window of its own, centred on the
// row nearest it and three of its widths wide on either side (at least
// SHIFT_FIT_MARGIN px): the same rows whatever the search, so that the
// same spectrum gives the same position.
ChannelLine channel_line(const Rows& raw, int c, double predicted, double search, int sgn) {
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
  const double reach = 3 * std::max(line.fwhm, 1.0);
  if (line.position - reach < raw.lo || line.position + reach > raw.hi) {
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
ShiftFit fit_kind(const Rows& raw, double predicted, double search, int sgn) {
  ShiftFit out;
  out.dip = sgn < 0;
  struct Channel {
    double position, error, fwhm;
  };
  std::vector<Channel> found;
  ShiftFit::Problem worst = ShiftFit::Problem::NotFound;
  for (int c = 1; c <= channel_count_capped(raw.raw); ++c) {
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

ShiftFit fit_in(const Rows& rows, double predicted, double search, ShiftLook look) {
  if (rows.size() == 0 || !(predicted >= rows.lo && predicted <= rows.hi)) {
    ShiftFit out;
    out.problem = ShiftFit::Problem::Outside;
    return out;
  }
  if (look == ShiftLook::Peak) return fit_kind(rows, predicted, search, 1);
  ShiftFit dip = fit_kind(rows, predicted, search, -1);
  if (look == ShiftLook::Dip || dip.problem != ShiftFit::Problem::NotFound) return dip;
  return fit_kind(rows, predicted, search, 1);
}

// Where the nearest other line of its kind lies from the line `fit` found
// (signed px), in any channel, within SHIFT_NEIGHBOURS px; NaN when none.
double neighbour(const Rows& rows, const ShiftFit& fit) {
  const MeasuredLine& m = *fit.line;
  double nearest = NAN;
  for (int c = 1; c <= channel_count_capped(rows.raw); ++c)
    for (const DetectedLine& l : lines_near(rows, c, m.position, SHIFT_NEIGHBOURS, fit.dip ? -1 : 1).lines) {
      const double d = l.position - m.position;
      if (std::fabs(d) > 0.5 && !(std::fabs(nearest) <= std::fabs(d))) nearest = d;
    }
  return nearest;
}

}  // namespace

std::vector<double> lines_around(const SpectrumTable& raw, double centre, bool dip) {
  const Rows rows(raw);
  std::vector<double> found;
  for (int c = 1; c <= channel_count_capped(raw); ++c)
    for (const DetectedLine& l : lines_near(rows, c, centre, SHIFT_NEIGHBOURS, dip ? -1 : 1).lines)
      found.push_back(l.position);
  return found;
}

ShiftFit fit_line_near(const SpectrumTable& raw, double predicted, double search, ShiftLook look) {
  return fit_in(Rows(raw), predicted, search, look);
}

void add_shift_positions(Calibration& c, const SpectrumTable& raw, double search, ShiftLook look) {
  const Rows rows(raw);
  for (auto& l : c.lines) {
    if (!l.used || !std::isfinite(l.position)) continue;
    // The kind found nearer the line's own position.
    std::optional<ShiftFit> best;
    for (const ShiftLook kind : {ShiftLook::Peak, ShiftLook::Dip}) {
      if (look != ShiftLook::Either && kind != look) continue;
      const ShiftFit f = fit_in(rows, l.position, search, kind);
      if (!f.line || (best && std::fabs(f.line->position - l.position) >= std::fabs(best->line->position - l.position)))
        continue;
      best = f;
    }
    if (!best) continue;
    l.shift_position = best->line->position;
    l.shift_dip = best->dip;
    l.shift_neighbour = neighbour(rows, *best);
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
