// Loading a spectrum file into the workspace, by the kind its name shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/session.h"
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
  std::string error;                     // why it cannot be used; empty when read
};
LoadedSpectrum load_spectrum(const std::string& path);

// Resets the workspace and reads `name` (an existing file) into dat0 (and dat
// for a FITS calibration). False, after telling the user and waiting for
// Enter, when the file cannot be used.
bool try_load(Session& s, const std::string& name);

// try_load, and on failure the "Input file: " question until a file loads or
// a missing name is given.
void load(Session& s, const std::string& name);

}  // namespace prismalux
