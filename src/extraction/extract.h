// A 1-D spectrum taken out of a camera frame along a trace: the background
// beside it taken away, the light summed across (or weighted by the
// profile), with its noise.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/frame.h"
#include "base/workspace.h"
#include "extraction/trace.h"

namespace prismalux {

struct ExtractOptions {
  std::optional<double> aperture;                       // full width (px); else 8 widths of the profile
  std::optional<std::pair<double, double>> edges;       // the aperture's edges about the centre (px; before `aperture`)
  std::optional<std::pair<double, double>> background;  // gap from the aperture and width of each band (px)
  bool optimal = false;                                 // profile-weighted, outlier pixels left out
};

struct Extraction {
  SpectrumTable table;        // positions along (px from 0) and one column per channel
  Eigen::MatrixXd noise;      // one column per channel: the standard error of each sample
  double half_width = 0;      // the aperture's half width (px)
  double low_edge = 0, high_edge = 0;  // its edges about the centre (px)
  double gap = 0, band = 0;   // the background bands: gap from the aperture, width (px)
  int band_sides = 0;         // bands beside the trace: 1 or 2; 0: no room for one, no background taken away
  std::vector<std::pair<long, long>> saturated;  // runs of positions with a saturated pixel in the aperture
  long outside = 0;           // positions whose aperture lies off the frame
  long rejected = 0;          // pixels left out by the optimal extraction
  std::vector<double> gain;   // per channel: e- per unit used for the photon noise (0: none seen)
  bool gain_from_header = false;
  std::string error;          // why nothing was extracted; empty on success
};

Extraction extract(const Frame& f, const Trace& t, const ExtractOptions& o);

// One sentence on how: "sum over 16.0 px along a trace tilted ... ".
std::string extraction_how(const Frame& f, const Trace& t, const Extraction& e, const ExtractOptions& o);

}  // namespace prismalux
