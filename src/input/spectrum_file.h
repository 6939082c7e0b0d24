// Reading a spectrum file, by the kind its name shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/workspace.h"
#include "calibration/calibration.h"

namespace prismalux {

enum class FileKind { Fits, Text, Unknown };

// ".fit" anywhere in the lower-cased name is FITS; ".csv", ".dat" or ".txt"
// text; then ".fts" and ".fz" FITS; ".spec", ".flm", ".ascii", ".asc" and
// ".tsv" text.
FileKind file_kind(const std::string& name);

// The kinds that load, in one line for the user.
inline constexpr const char* kKnownKinds =
    "Spectra load from FITS files (.fits, .fit, .fts, .fz) and from text files (.csv, .dat, .txt, .spec, .flm, "
    ".ascii, .asc, .tsv).";

// A spectrum file read without a dialogue, as the menu reads it.
struct LoadedSpectrum {
  SpectrumTable table;                   // raw: positions and every channel
  std::optional<WavelengthScale> scale;  // a FITS wavelength scale
  std::vector<std::string> cards;        // a FITS file's observation cards
  bool written_here = false;             // a CSV or text export of this program (wavelengths in column 0)
  bool falling_scale = false;            // a FITS wavelength scale with a step < 0 (not offered)
  std::string error;                     // why it cannot be used; empty when read
};
LoadedSpectrum load_spectrum(const std::string& path);

// When the first column of a text spectrum (read into `t`) already holds
// wavelengths: Å per unit (10 for nm). So when the header line names the
// column with a word containing "wave", "lambda" or "angstrom" (any case),
// or the file is .flm or .spec and the column rises by less than 20 per row
// within 1000 ... 100 000.
std::optional<double> wavelength_column(const std::string& path, const SpectrumTable& t);

}  // namespace prismalux
