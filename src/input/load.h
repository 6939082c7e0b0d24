// Loading a spectrum file into the workspace, by the kind its name shows.
#pragma once

#include <string>

#include "app/session.h"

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

// Resets the workspace and reads `name` (an existing file) into dat0 (and dat
// for a FITS calibration). False, after telling the user and waiting for
// Enter, when the file cannot be used.
bool try_load(Session& s, const std::string& name);

// try_load, and on failure the "Input file: " question until a file loads or
// a missing name is given.
void load(Session& s, const std::string& name);

}  // namespace prismalux
