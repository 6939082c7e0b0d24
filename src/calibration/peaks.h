// The lines of a spectrum found without help: peaks of an emission-line lamp
// or dips of an absorption spectrum standing out of the noise, each measured
// with the line fit (a Gaussian on a straight continuum).
#pragma once

#include <span>
#include <vector>

namespace prismalux {

struct DetectedLine {
  double position = 0;  // px (the raw positions' unit), the fitted centre
  double error = 0;     // px, its standard error
  double fwhm = 0;      // px
  double height = 0;    // above (or for a dip below) the continuum, > 0
  double snr = 0;       // height over the noise
  // A flat (clipped) top or a zeroed core: its position is the middle of
  // its flanks, good for the pattern but not as a measurement.
  bool saturated = false;
};

struct LineSearch {
  std::vector<DetectedLine> lines;  // by position
  double noise = 0;                 // standard deviation of the noise
  double median_fwhm = 0;           // px; 0 when no line was found
  // A recorded pixel in the positions' units: 1, unless the spectrum was
  // sampled finer than it was recorded (interpolated to several samples per
  // pixel), then that many samples. Limits set in pixels scale with it.
  double pixel = 1;
};

// The lines of `y` sampled at the increasing positions `x`: peaks when
// sgn > 0, else dips, whose height is at least `threshold` times the noise
// after the continuum (a running lower envelope) is removed, and that stand
// out of their neighbours' wings (a bump on a brighter line's wing is no
// line). Each line is found once: a clipped top or a zeroed core too.
LineSearch find_lines(std::span<const double> x, std::span<const double> y, int sgn, double threshold = 5);

}  // namespace prismalux
