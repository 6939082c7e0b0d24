// The questions every calibration mode asks, shared by the modes.
#pragma once

#include <string>
#include <vector>

#include "dialogue/session.h"
#include "calibration/calibration.h"

namespace prismalux {

// Shows the input data and asks for the channels; false (and a word why)
// when there is no spectrum to calibrate.
bool begin_calibration(Session& s, std::vector<int>& channels);

// "Wavelength of line (A): ": a number, or at a terminal also a line's
// name ("Hb", "NaD1", "Ne 5852"), whose name then goes to `name`.
double ask_wavelength(Session& s, std::string* name = nullptr);

// At a terminal, a word on a relation that gives every sample one
// wavelength or folds back: the calibration is still made, as asked.
void note_degenerate(Session& s, const Relation& wavelength);

// Keeps an accepted calibration for the files loaded after this one (mode 5).
void remember(Session& s, const Calibration& c);

}  // namespace prismalux
