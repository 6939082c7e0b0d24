#include "calibration/calibrate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "calibration/measure.h"
#include "calibration/polynomial_fit.h"
#include "plot/plot.h"

namespace prismalux {
namespace {

constexpr const char* kNotANumber = "Please type a number.";

// Shows the input data and asks for the channels; false when there is no
// spectrum to calibrate.
bool begin_calibration(Session& s, std::vector<int>& channels) {
  if (s.ws.dat0.rows() == 0) {
    s.io.print("No spectrum is loaded: choose \"load new file\" (5) first.");
    return false;
  }
  plot(s, s.ws.dat0, std::nullopt, "Input data", false);
  channels = choose_channels(s);
  return true;
}

double ask_wavelength(Session& s) { return s.io.ask_decimal("Wavelength of line (A): ", kNotANumber); }

}  // namespace

void apply_calibration(Workspace& ws, double res, const std::function<double(double)>& wavelength,
                       std::string history) {
  const SpectrumTable& raw = ws.dat0;
  SpectrumTable dat = SpectrumTable::Zero(raw.rows(), raw.cols());
  for (Eigen::Index i = 0; i < raw.rows(); ++i) dat(i, 0) = wavelength(raw(i, 0));
  const int c = channel_count_capped(raw);
  dat.middleCols(1, c) = raw.middleCols(1, c);
  if (res < 0) {
    res = -res;
    dat.colwise().reverseInPlace();
  }
  ws.dat.swap(dat);
  ws.res = res;
  ws.history = std::move(history);
}

void calibrate(Session& s, int n, bool zeroth) {
  std::vector<int> channels;
  if (!begin_calibration(s, channels)) return;

  const auto pos0 = measure_line(s, zeroth ? LineKind::ZerothOrder : LineKind::KnownLine, channels);
  if (!pos0) return;
  const double lambda0 = zeroth ? 0.0 : ask_wavelength(s);

  double res;
  if (n == 1) {
    res = s.io.ask_decimal("Spectral resolution (A/px): ", kNotANumber);
  } else {
    const auto pos1 = measure_line(s, LineKind::KnownLine, channels);
    if (!pos1) return;
    const double lambda1 = ask_wavelength(s);
    if (*pos1 == *pos0) {
      s.io.print("Both lines are at the same position: no resolution follows from them. Not calibrated.");
      return;
    }
    res = (lambda1 - lambda0) / (*pos1 - *pos0);
    s.io.print("Spectral resolution (A/px): " + format_rounded(std::fabs(res), 3));
  }
  const double p0 = *pos0;
  const char* how = n == 1   ? "linear from the 0th order and a typed resolution (mode 1)"
                    : zeroth ? "linear from the 0th order and 1 line (mode 2)"
                             : "linear through 2 lines (mode 3)";
  apply_calibration(s.ws, res, [&](double x) { return (x - p0) * res + lambda0; }, how);
  s.io.print("Calibrated");
}

void calibrate_n(Session& s) {
  std::vector<int> channels;
  if (!begin_calibration(s, channels)) return;

  std::vector<double> positions, wavelengths;
  do {
    const auto p = measure_line(s, LineKind::KnownLine, channels);
    if (!p) return;
    positions.push_back(*p);
    wavelengths.push_back(ask_wavelength(s));
  } while (s.io.ask("Add new line? (y/n) ") == "y");

  const long m = static_cast<long>(positions.size());
  // The span of the positions, any that are not numbers left aside.
  double xlo = INFINITY, xhi = -INFINITY;
  for (double v : s.ws.dat0.col(0))
    if (std::isfinite(v)) xlo = std::min(xlo, v), xhi = std::max(xhi, v);
  if (xlo > xhi) xlo = xhi = 0;
  const Eigen::VectorXd xx = Eigen::VectorXd::LinSpaced(100, xlo, xhi);
  PolynomialFit fit;
  double res = 0;
  do {
    s.io.print("Number of lines: " + std::to_string(m));
    const std::string question = "Order of fitted polynom (<= " + std::to_string(m - 1) + "): ";
    long long order;
    for (;;) {
      const auto k = parse_whole(s.io.ask(question));
      if (k && *k >= 0 && *k <= m - 1) {
        order = *k;
        break;
      }
      s.io.print("Please type a whole number from 0 to " + std::to_string(m - 1) + ".");
    }
    fit = fit_polynomial(positions, wavelengths, static_cast<int>(order));
    s.io.print("Quality of fit: " + format_e3(fit.rss.value_or(0.0)));

    Eigen::VectorXd pxx(100);
    for (int j = 0; j < 100; ++j) pxx[j] = fit.p(xx[j]);
    if (xhi > xlo) {
      double sum = 0;
      for (int j = 0; j < 99; ++j) sum += (pxx[j + 1] - pxx[j]) / (xx[j + 1] - xx[j]);
      res = sum / 99;
    } else {
      // A single position: the slope of the polynomial there.
      const double h = 1e-3 * std::max(1.0, std::fabs(xlo));
      res = (fit.p(xlo + h) - fit.p(xlo - h)) / (2 * h);
    }
    s.io.print("Spectral resolution (A/px): " + format_rounded(std::fabs(res), 3));

    auto win = s.plots.open();
    win->draw(positions, wavelengths, Style::BlueCrosses);
    win->draw({xx.data(), 100}, {pxx.data(), 100}, Style::Red);
    win->title("Calibration");
    win->xlabel("Possition (px)");
    win->ylabel("Wavelength (A)");
    win->show();
  } while (s.io.ask("Is calibration polynom good? (y/n) ") == "n");

  const Polynomial p = fit.p;
  apply_calibration(s.ws, res, [&](double v) { return p(v); },
                    "polynomial of order " + std::to_string(p.coef.size() - 1) + " through " + std::to_string(m) +
                        (m == 1 ? " line" : " lines") + " (mode 4)");
  s.io.print("Calibrated");
}

}  // namespace prismalux
