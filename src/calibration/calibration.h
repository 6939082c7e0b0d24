// A wavelength calibration as one value: the relation from raw position
// (px) to wavelength (Å, air), the spectrum it was made on, its lines and
// quality. Every calibration mode builds one; the menu, the calibration
// files and `prismalux apply` apply it with the same function.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>
#include <vector>

#include "base/workspace.h"
#include "calibration/dispersion.h"

namespace prismalux {

// A wavelength scale as FITS headers carry it. Pixel p counts from 1 as in
// FITS (p = raw position + 1); x = CDELT1 * (p - CRPIX1).
struct WavelengthScale {
  enum class Kind {
    Linear,  // CRVAL1 + x
    Log,     // CTYPE1 "...-LOG": CRVAL1 * exp(x / CRVAL1)
    Log10,   // IRAF DC-FLAG = 1: 10^(CRVAL1 + x)
  };
  Kind kind = Kind::Linear;
  double cdelt = 1;        // step per pixel (CDELT1, or CD1_1), > 0
  double crval = 0;        // value at the reference pixel
  double crpix = 0;        // reference pixel, 1-based
  double to_angstrom = 1;  // CUNIT1: nm 10, um 1e4, m 1e10; none: Å

  // Wavelength in Å at raw position x (row x, pixel x + 1).
  double at(double x) const;
  // Mean step in Å per pixel over n rows (the step itself when linear).
  double mean_step(Eigen::Index n) const;
  // How the scale is written in the file, for the FITS export's HISTORY.
  std::string describe() const;
};

// Raw position (px) to wavelength (Å).
struct Relation {
  enum class Kind { Polynomial, Scale } kind = Kind::Polynomial;
  // Polynomial: sum of coef[k] t^(n-1-k), highest power first, in
  // t = (x - x0) / scale.
  std::vector<double> coef;
  double x0 = 0;
  double scale = 1;
  WavelengthScale fits;  // Scale
  double shift = 0;      // px: the relation is base(x - shift)

  double operator()(double x) const;
  // The straight line lambda0 + res * (x - pos0).
  static Relation linear(double pos0, double res, double lambda0);
};

struct CalibrationLine {
  double position = 0;                    // px
  double position_error = NAN;            // px, when measured by a fit
  double wavelength = 0;                  // Å
  std::string name;                       // the line's name, when known
  double residual = NAN;                  // Å: wavelength - relation(position)
  bool used = true;                       // in the fit
  std::string note;                       // why not used
  // px: the line measured once more by the shift's own fit (fit_line_near)
  // on the calibration's spectrum; a shift measured later on this line is
  // the new position minus this one. NaN: not measured.
  double shift_position = NAN;
  // What shift_position measured: a peak (emission) or a dip (absorption).
  // A shift on this line measures the same kind, never the other.
  bool shift_dip = false;
  // px: where the nearest other line of its kind lies on the calibration's
  // spectrum, from shift_position (signed). A line found farther than half
  // this from where it was, or with a line beside it where this one would
  // be if it were that neighbour, may be the neighbour: no shift. NaN: none
  // near.
  double shift_neighbour = NAN;
};

struct Calibration {
  Relation relation;
  double xmin = 0, xmax = 0;  // px: the raw positions it was made on
  // px, inside xmin..xmax: where the relation is promised (an identification's
  // lines hold it); beyond, it is extrapolated. Nothing: no promise made.
  std::optional<std::pair<double, double>> valid;
  std::string medium = "air";
  std::vector<CalibrationLine> lines;
  double rms_angstrom = NAN, rms_px = NAN;
  std::string source;         // the spectrum's file
  Eigen::Index rows = 0;      // its rows
  int channels = 0;           // its channels
  std::string how;            // how it was made (as in the FITS HISTORY)
  std::string program;        // the program and version that made it
  std::string created;        // UTC, ISO 8601
  // An identification that its gate refused and the user kept all the
  // same: the reason (empty: not so). It never counts as identified.
  std::string refused;

  double operator()(double x) const { return relation(x); }
  // Whether it can serve: one wavelength per sample, never turning back.
  DispersionCheck check() const { return check_dispersion(relation, xmin, xmax); }
};

// A calibration made now on the raw table `raw` of the file `source`.
Calibration new_calibration(Relation relation, const SpectrumTable& raw, const std::string& source,
                            std::string how);

// The smallest and largest finite raw position (column 0); 0, 0 when none.
std::pair<double, double> raw_span(const SpectrumTable& raw);

// The mean slope (Å/px) of `relation` over the span of raw positions, from
// 100 evenly spaced values.
double mean_slope(const SpectrumTable& raw, const Relation& relation);

struct Calibrated {
  SpectrumTable table;  // column 0 in Å, increasing down the table
  double res = 0;       // Å per pixel, > 0 unless the relation is flat
};

// `raw` calibrated with `relation`: column 0 replaced by the wavelengths,
// the channels copied (all of them, or as the menu does only the first three,
// the others left 0), the rows reversed when `res` (given, or else the mean
// slope) is negative.
Calibrated apply_relation(const SpectrumTable& raw, const Relation& relation, bool all_channels,
                          std::optional<double> res = std::nullopt);

// The raw position near `near` (px) where `relation` gives `wavelength`, by
// Newton's method; nothing when none is found.
std::optional<double> position_of(const Relation& relation, double wavelength, double near);

// How the stored calibration `c` was applied, as one sentence for the FITS
// HISTORY: its own way of making, "of" the file it was made on, then
// `then` (", from lamp.cal, shifted by ... (mode 7)"), and last where it is
// valid, when its way of making says so.
std::string applied_how(const Calibration& c, const std::string& then);

// "2026-12-16T06:50:00Z".
std::string utc_now();

}  // namespace prismalux
