// Where a spectrum lies on a camera frame: the direction it runs along, its
// centre across that direction at every position along it, and its width.
#pragma once

#include <string>
#include <vector>

#include "base/frame.h"
#include "calibration/polynomial_fit.h"

namespace prismalux {

// Positions "along" run in the dispersion direction (x when the spectrum
// runs along rows), positions "across" at right angles to it.
struct Trace {
  bool along_rows = true;  // the spectrum runs along x; else along y
  Polynomial centre;       // across-position of the centre at each position along (px)
  int order = 0;           // of `centre`
  double sigma = 0;        // Gaussian width of the profile across (px)
  int spectra = 0;         // spectra found on the frame
  int chosen = 0;          // which of them, brightest first (from 1)
  double first = 0, last = 0;  // positions along where the centre was measured
  double scatter = 0;      // px: robust scatter of the measured centres about `centre`
  bool band = false;       // set by the user (a band of rows), not found
  double band_half = 0;    // for a band: its half width (px)
  std::string error;       // why no trace was found; empty when found
};

// The `which`-th brightest spectrum of the frame (all channels summed),
// traced. `error` says why there is none.
Trace find_trace(const Frame& f, int which = 1);

// A straight band of rows y0..y1 (whole pixels, both included) along x.
Trace band_trace(const Frame& f, double y0, double y1);

// Number of positions along and across.
long along_size(const Frame& f, const Trace& t);
long across_size(const Frame& f, const Trace& t);

}  // namespace prismalux
