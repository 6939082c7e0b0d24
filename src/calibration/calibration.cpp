#include "calibration/calibration.h"
#include "base/version.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace prismalux {

double WavelengthScale::at(double i) const {
  const double x = cdelt * (i + 1 - crpix);
  switch (kind) {
    case Kind::Log: return to_angstrom * crval * std::exp(x / crval);
    case Kind::Log10: return to_angstrom * std::pow(10.0, crval + x);
    case Kind::Linear: break;
  }
  return to_angstrom * (crval + x);
}

double WavelengthScale::mean_step(Eigen::Index n) const {
  if (kind == Kind::Linear) return to_angstrom * cdelt;
  if (n < 2) return at(1) - at(0);
  return (at(static_cast<double>(n - 1)) - at(0)) / static_cast<double>(n - 1);
}

std::string WavelengthScale::describe() const {
  switch (kind) {
    case Kind::Log: return "-LOG";
    case Kind::Log10: return "DC-FLAG log10";
    case Kind::Linear: break;
  }
  return "linear";
}

double Relation::operator()(double x) const {
  x -= shift;
  if (kind == Kind::Scale) return fits.at(x);
  const double t = (x - x0) / scale;
  double v = 0;
  for (double c : coef) v = v * t + c;
  return v;
}

Relation Relation::linear(double pos0, double res, double lambda0) {
  Relation r;
  r.coef = {res, lambda0};
  r.x0 = pos0;
  return r;
}

std::pair<double, double> raw_span(const SpectrumTable& raw) {
  double xlo = INFINITY, xhi = -INFINITY;
  if (raw.cols() > 0)
    for (double v : raw.col(0))
      if (std::isfinite(v)) xlo = std::min(xlo, v), xhi = std::max(xhi, v);
  if (xlo > xhi) xlo = xhi = 0;
  return {xlo, xhi};
}

Calibration new_calibration(Relation relation, const SpectrumTable& raw, const std::string& source, std::string how) {
  Calibration c;
  c.relation = std::move(relation);
  std::tie(c.xmin, c.xmax) = raw_span(raw);
  c.source = source;
  c.rows = raw.rows();
  c.channels = channel_count(raw);
  c.how = std::move(how);
  c.program = std::string("prismaLux ") + VERSION;
  c.created = utc_now();
  return c;
}

double mean_slope(const SpectrumTable& raw, const Relation& relation) {
  const auto [xlo, xhi] = raw_span(raw);
  if (!(xhi > xlo)) {
    const double h = 1e-3 * std::max(1.0, std::fabs(xlo));
    return (relation(xlo + h) - relation(xlo - h)) / (2 * h);
  }
  const Eigen::VectorXd xx = Eigen::VectorXd::LinSpaced(100, xlo, xhi);
  double sum = 0;
  for (int j = 0; j < 99; ++j) sum += (relation(xx[j + 1]) - relation(xx[j])) / (xx[j + 1] - xx[j]);
  return sum / 99;
}

Calibrated apply_relation(const SpectrumTable& raw, const Relation& relation, bool all_channels,
                          std::optional<double> res) {
  Calibrated out;
  double r = res ? *res : mean_slope(raw, relation);
  SpectrumTable& dat = out.table;
  dat = SpectrumTable::Zero(raw.rows(), raw.cols());
  for (Eigen::Index i = 0; i < raw.rows(); ++i) dat(i, 0) = relation(raw(i, 0));
  const int c = all_channels ? channel_count(raw) : channel_count_capped(raw);
  dat.middleCols(1, c) = raw.middleCols(1, c);
  if (r < 0) {
    r = -r;
    dat.colwise().reverseInPlace();
  }
  out.res = r;
  return out;
}

std::optional<double> position_of(const Relation& relation, double wavelength, double near) {
  double x = near;
  for (int k = 0; k < 100; ++k) {
    const double slope = relation(x + 0.5) - relation(x - 0.5);
    if (!(slope != 0) || !std::isfinite(slope)) return std::nullopt;
    const double step = (relation(x) - wavelength) / slope;
    x -= step;
    if (!std::isfinite(x)) return std::nullopt;
    if (std::fabs(step) < 1e-10 * std::max(1.0, std::fabs(x))) break;
  }
  if (std::fabs(relation(x) - wavelength) > 1e-6 * std::max(1.0, std::fabs(wavelength))) return std::nullopt;
  return x;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string applied_how(const Calibration& c, const std::string& then) {
  const size_t valid = c.how.find("; valid ");
  const std::string head = c.how.substr(0, valid);
  return head + " of " + c.source + then + (valid == std::string::npos ? "" : c.how.substr(valid));
}

}  // namespace prismalux
