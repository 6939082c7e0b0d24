// Automatic identification of a spectrum's lines in a line list: the lines
// are found and fitted, matched to the list by the pattern of their
// spacings, and the relation from position to wavelength is refined and
// accepted only when chance cannot explain it. No console, no window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/line_list.h"
#include "calibration/peaks.h"

namespace prismalux {

struct IdentifyHint {
  // (a) A calibration of this spectrum to refine (px to Å).
  std::optional<Relation> current;
  // (b) The approximate wavelengths (Å) at the two ends of the spectrum, each
  // within 10 % of the span of the true ones (in either order).
  std::optional<std::pair<double, double>> range;
  // Neither: dispersion 0.1 to 20 Å/px, the range within the list's span.
};

struct IdentifyOptions {
  int order = 0;  // polynomial order 1..5; 0: chosen from the data
  // When hint (a) gives no accepted solution, search the pattern anyway
  // (with the calibration's range as the hint).
  bool search = true;
};

struct IdentifiedLine {
  double position = 0;        // px, fitted centre
  double error = 0;           // px
  double fwhm = 0;            // px
  double wavelength = 0;      // Å, the list's
  std::string name;           // the list's name of the line, if any
  double residual = 0;        // Å: wavelength - relation(position)
  double residual_px = 0;     // px
  bool used = true;           // in the fit
  std::string why;            // why not used
};

struct Identification {
  bool accepted = false;
  std::string fault;  // when refused: the gate's reason alone
  std::string why;    // when refused: "No identification: ", the numbers, the reason and what to try
  Relation relation;
  int order = 0;
  std::vector<IdentifiedLine> lines;  // matched lines, by position
  double rms_angstrom = NAN, rms_px = NAN;
  double median_fwhm = 0;             // px
  int detected = 0;                   // lines found in the spectrum
  int used = 0;                       // lines in the fit
  double span = 0;                    // fraction of the spectrum the used lines span
  double chance = NAN;                // probability that chance gives such a match (see the .cpp)
  std::string hint;                   // which hint led to it: "current calibration", "range", "none"
};

// Identifies the lines of channel `channel` (1-based) of `raw` (column 0 the
// raw positions in px) in `list`.
Identification identify_lines(const SpectrumTable& raw, int channel, const LineList& list, const IdentifyHint& hint,
                              const IdentifyOptions& options = {});

// The same on lines already found (x from xmin to xmax px).
Identification identify_detected(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                 const IdentifyHint& hint, const IdentifyOptions& options = {});

// Refits an identification with another order (1..5): the clipping and the
// adding of lines are repeated from its relation; the gate decides again.
Identification refit_identification(const LineSearch& found, double xmin, double xmax, const LineList& list,
                                    const Identification& previous, int order);

// The relation of `id` fitted again, with `order`, through the lines marked
// used (weighted as in the identification); residuals, RMS and order
// updated, the gate not asked. False when too few lines are used.
bool fit_used_lines(Identification& id, int order);

// The lines of `channels` of `raw` (1-based) and the channel among them in
// which the most lines are found (the first on a tie).
struct ChannelLines {
  int channel = 1;
  LineSearch found;
};
ChannelLines busiest_channel(const SpectrumTable& raw, const std::vector<int>& channels, bool absorption);

// An approximate range as typed: "3800-7500", "3800 - 7500", "3800..7500",
// "3800,7500" or "3800 7500"; the two ends in Å (positive, different).
std::optional<std::pair<double, double>> parse_range(std::string_view text);

// The identification as text: a heading, one row per line (number, position
// ± error, wavelength, name, residual in Å and px, why left out) and the RMS.
std::vector<std::string> identification_table(const Identification& id, const std::string& list_name);

// The identification as a calibration of `raw` from the file `source`: its
// relation, lines and RMS, and how it was made ("... (mode 6)" or as given).
Calibration identification_calibration(const Identification& id, const SpectrumTable& raw, const std::string& source,
                                       const std::string& list_name, const std::string& suffix);

}  // namespace prismalux
