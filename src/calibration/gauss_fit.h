// The centre of one spectral line: a Gaussian on a straight-line continuum
// fitted by Levenberg-Marquardt.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>


namespace prismalux {

// amp * exp(-(x - x0)^2 / (2 sigma^2)) + a * x + b, with
// p = {amp, x0, sigma, a, b}.
double gauss(double x, const std::array<double, 5>& p);

struct GaussFit {
  bool converged = false;
  int info = 0;                    // MINPACK termination code; 1..4 converged
  std::array<double, 5> start{};   // the initial guesses
  std::array<double, 5> params{};  // fitted parameters
  // When converged: residual sum of squares, and the standard error of each
  // parameter from the Jacobian (NaN when it is not determined).
  double rss = NAN;
  std::array<double, 5> error{NAN, NAN, NAN, NAN, NAN};
};

// Levenberg-Marquardt from the given start {amp, x0, sigma, a, b}: for a
// caller that already knows roughly where and how wide the line is.
GaussFit fit_gauss_from(std::span<const double> x, std::span<const double> y, const std::array<double, 5>& start);

// Several lines at once (a blend): k Gaussians {amp, centre, sigma} on one
// straight continuum a * x + b, by Levenberg-Marquardt from the starts.
struct BlendFit {
  bool converged = false;
  std::vector<std::array<double, 3>> lines;  // fitted amp, centre, sigma
  std::vector<double> centre_error;          // standard error of each centre
};
BlendFit fit_blend(std::span<const double> x, std::span<const double> y, const std::vector<std::array<double, 3>>& starts,
                   double a, double b);

// One attempt: guesses from the data for a peak (sgn > 0) or a dip, then the
// fit. Not converged as well when the region has fewer than 10 samples, or
// data, guesses or results that are not finite.
// `w`, when given, weighs each sample (1 / its noise).
GaussFit fit_gauss_once(std::span<const double> x, std::span<const double> y, int sgn, std::span<const double> w = {});

// The line in the region: the attempt above (and, when `first`, its retry
// with the other sign), then fits from the moments of the data above half
// its extreme, for a peak and a dip. Of the converged fits whose centre lies
// in the region and whose line is narrower than the region, the one with the
// clearly smallest residual sum wins, the specified attempt on a tie; when
// none is such a fit, the specified attempt's result.
// `noise`, when given (one value per sample), weighs each sample by 1 / its
// noise (a spectrum extracted from a frame knows it); the errors then come
// from the weighted residuals.
GaussFit fit_line(std::span<const double> x, std::span<const double> y, int sgn, bool first = true,
                  std::span<const double> noise = {});


}  // namespace prismalux
