// The "Input file: " question and loading a spectrum into the workspace.
#pragma once

#include <string>

#include "dialogue/session.h"

namespace prismalux {

// Whether `name` is an existing regular file (or a link to one).
bool is_existing_file(const std::string& name);

// "File "NAME" is not found!", then Enter.
void not_found(Session& s, const std::string& name);

// "Input file: " and the name typed.
std::string ask_input_file(Session& s);

// One line on what was loaded: samples, channels, the range of positions,
// and of wavelengths when a scale was taken over.
std::string describe_loaded(const Workspace& ws, const std::string& name);

// Resets the workspace and reads `name` (an existing file) into dat0 (and dat
// for a FITS calibration). False, after telling the user and waiting for
// Enter, when the file cannot be used.
bool try_load(Session& s, const std::string& name);

// try_load, and on failure the "Input file: " question until a file loads or
// a missing name is given.
void load(Session& s, const std::string& name);

// read_fits_spectrum into the workspace, with the calibration question.
// False, after telling the user and waiting for Enter, when nothing was usable.
bool load_fits(Session& s, const std::string& name);

// Asks for a file name, makes it the current name, and loads the file if it
// exists; asks again after a file that exists but cannot be used.
void load1(Session& s);

}  // namespace prismalux
