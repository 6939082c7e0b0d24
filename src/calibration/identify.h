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
  // ... good to about a line width everywhere (a reference of the same setup
  // moved onto this spectrum): its lines are matched at once, everywhere.
  bool precise = false;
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

// How an identified line takes part in the fit.
enum class LineUse {
  Used,      // in the fit
  Clipped,   // its leave-one-out residual is an outlier
  Blend,     // another list line as bright lies within its width
  TooWide,   // half as wide again as the other lines: two lines seen as one
  LeftOut,   // left out by the user
  Saturated, // a clipped top or zeroed core: its centre is not measured
};

struct IdentifiedLine {
  double position = 0;        // px, fitted centre
  double error = 0;           // px
  double fwhm = 0;            // px
  double wavelength = 0;      // Å, the list's
  std::string name;           // the list's name of the line, if any
  double residual = 0;        // Å: wavelength - relation(position)
  double residual_px = 0;     // px
  LineUse use = LineUse::Used;
  bool used() const { return use == LineUse::Used; }
};

// Why an identification was refused: a code and the numbers behind it.
enum class Refusal {
  None,                // accepted
  TooFewDetected,      // fewer than three lines found in the spectrum
  TooFewListed,        // fewer than three lines in the list
  NoCandidate,         // no candidate of the search grew into a solution
  TooFewLines,         // value: lines used, limit: lines needed
  RmsAboveLimit,       // value: RMS (px), limit: px (MAX_RMS_FWHM of the FWHM)
  RmsAbovePromise,     // value: RMS (px), limit: px (MAX_PROMISED_RMS_PX or the lines' errors)
  Outlier,             // value: worst scaled residual / their spread, limit: MAX_SCALED_RESIDUAL
  Uncertain,           // value: px one order more moves the relation in the valid range, limit: MAX_UNCERTAINTY_PX
  NarrowSpan,          // value: fraction of the spectrum the used lines span, limit: the fraction needed
  Chance,              // value: the chance, limit: MAX_CHANCE
  Merit,               // value: the figure of merit, limit: MAX_MERIT
  Ambiguous,           // value: list lines over (signed) that fit as well, limit: its RMS (px)
  Bends,               // value: median residual (px) of the five lines around `where`, limit: px
};
struct RefusalReason {
  Refusal code = Refusal::None;
  double value = NAN, limit = NAN;
  double where = NAN;  // px: where the lines bend away (Bends)
};

struct Identification {
  bool accepted = false;
  RefusalReason refusal;  // when refused: why
  bool had_range = false; // the search had a range (given, or from a calibration)
  Relation relation;
  int order = 0;
  std::vector<IdentifiedLine> lines;  // matched lines, by position
  double rms_angstrom = NAN, rms_px = NAN;
  double median_fwhm = 0;             // px
  double pixel = 1;                   // px: a recorded pixel (LineSearch::pixel)
  int detected = 0;                   // lines found in the spectrum
  int used = 0;                       // lines in the fit
  double span = 0;                    // fraction of the spectrum the used lines span
  // The valid range (px): between the outermost used lines, widened only as
  // far as the relation stays certain to MAX_UNCERTAINTY_PX. Outside it the
  // relation is extrapolated.
  double valid_min = 0, valid_max = 0;
  double xmin = 0, xmax = 0;          // px: the spectrum's positions
  double merit = NAN;                 // the figure of merit (identify_limits.h)
  double chance = NAN;                // probability that chance gives such a match (see the .cpp)
  std::string hint;                   // which hint led to it: "current calibration", "range", "none"
  double list_min = NAN, list_max = NAN;  // Å: the wavelengths the list covers
  // Found again from a reference (reidentify): how its lines moved,
  // x_new = centre + (x - centre)(1 + moved_stretch) + moved_shift_px (the
  // straight line through them, else the search's step).
  double moved_shift_px = NAN, moved_stretch = NAN;
  double moved_centre = NAN;  // px, c: a position of the reference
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

// How the lines of a reference calibration of the same setup lie in a new
// spectrum: moved by `shift_px` and stretched by `stretch` about `centre`
// (x_new = centre + (x_ref - centre)(1 + stretch) + shift_px), searched
// within LIKE_MAX_SHIFT_PX and LIKE_MAX_STRETCH.
struct LikeMatch {
  double shift_px = 0, stretch = 0, centre = 0;
  int matched = 0;          // reference lines with a detected line there
  int reference_lines = 0;  // the reference's used lines
  double expected = 0;      // how many chance would match
  bool significant = false; // above chance (LIKE_FALSE_ALARM) and at least MIN_LINES
};
LikeMatch match_reference(const LineSearch& found, double xmin, double xmax, const Calibration& reference);

// The reference's relation moved by `m` onto the new spectrum's positions.
// The reference must be polynomial.
Relation moved_relation(const Calibration& reference, const LikeMatch& m);

// The new spectrum identified as the reference `reference` moved by `m`:
// the reference's own used lines (named as there, the list's medium and
// kind) matched where the moved relation puts them; the reference's
// relation moved onto them (shift and stretch fitted, its shape kept), or
// when they ask for it (or `order` is above 0) a polynomial of the
// reference's order (or `order`) fitted anew; judged by the same gate, the
// moved relation promised no further than the reference was. The rest of
// the list takes no part: what is found again is what the reference was.
Identification reidentify(const LineSearch& found, double xmin, double xmax, const Calibration& reference,
                          const LineList& list, const LikeMatch& m, int order = 0);

// The lines of `channels` of `raw` (1-based) and the channel among them in
// which the most lines are found (the first on a tie).
struct ChannelLines {
  int channel = 1;
  LineSearch found;
};
ChannelLines busiest_channel(const SpectrumTable& raw, const std::vector<int>& channels, bool absorption);

}  // namespace prismalux
