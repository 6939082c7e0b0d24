// The one spectrum the program works on, and the table it is held in.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

namespace prismalux {

struct Calibration;

// N rows (samples along the dispersion) x (1 + C) columns. Column 0 is the
// abscissa: pixel position in a raw table, wavelength in Å in a calibrated
// one. Columns 1..C are the intensities of channels 1..C. Column-major, so
// every column is one contiguous array. No rows means nothing loaded or not
// calibrated.
using SpectrumTable = Eigen::MatrixXd;

// An uninitialised table of that shape, quick to fill even when large.
SpectrumTable new_table(Eigen::Index rows, Eigen::Index cols);

// Colour letters of channels 1, 2, 3 in plots.
inline constexpr const char* colors = "rgb";

struct Workspace {
  SpectrumTable dat0;  // raw spectrum exactly as loaded
  SpectrumTable dat;   // calibrated spectrum; empty means not calibrated
  double res = 1.0;    // spectral resolution, Å per pixel
  std::string name;    // current input file name as typed or given
  std::string source;  // the file dat0 was loaded from (never written over)

  // For the FITS export: the observation's header cards of a loaded FITS
  // file (80 characters each), and how the wavelengths of dat were made.
  std::vector<std::string> fits_cards;
  std::string history;
  // The noise of each sample of dat0 (one column per channel) when it is
  // known (a spectrum extracted from a frame); else empty.
  Eigen::MatrixXd noise;
  // The calibration that made dat (nothing when dat was made otherwise).
  std::shared_ptr<const Calibration> calibration;

  bool calibrated() const { return dat.rows() > 0; }
};

// The file's own name: `path` without its folders.
inline std::string file_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Number of intensity channels: columns minus one.
inline int channel_count(const SpectrumTable& t) {
  return t.cols() > 0 ? static_cast<int>(t.cols()) - 1 : 0;
}

// The form calibrations use: at most the first three channels take part.
inline int channel_count_capped(const SpectrumTable& t) {
  const int c = channel_count(t);
  return c < 3 ? c : 3;
}

}  // namespace prismalux
