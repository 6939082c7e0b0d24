// The limits of automatic identification, in one place, each with its
// reason (docs/line-lists.md, "How a spectrum is identified").
#pragma once

namespace prismalux {

// The gate: a solution is accepted only when all hold.
// Its RMS (px) at most this fraction of the lines' median FWHM (px).
inline constexpr double MAX_RMS_FWHM = 0.15;
// Every used line's leave-one-out residual, scaled by its error and
// leverage, within this many times their robust spread.
inline constexpr double MAX_SCALED_RESIDUAL = 3;
// The relation determined to this many px at every sample (the wavelength
// of each sample to 0.3 px, with a margin for the estimate itself).
inline constexpr double MAX_UNCERTAINTY_PX = 0.25;
// The used lines span at least this fraction of the spectrum.
inline constexpr double MIN_SPAN = 0.6;
// At least this many lines used (and the order + 3).
inline constexpr int MIN_LINES = 6;
// The chance that random lines match as well, times the relations the
// search chose among, below this.
inline constexpr double MAX_CHANCE = 1e-3;

// Refining: list lines predicted inside the spectrum are matched within
// this fraction of the lines' median FWHM.
inline constexpr double MATCH_FWHM = 0.3;
// No line's position is better than this (px), whatever its fit says.
inline constexpr double POSITION_ERROR_FLOOR = 0.02;

// A normal distribution's standard deviation per median absolute deviation.
inline constexpr double MAD_TO_SIGMA = 1.4826;

}  // namespace prismalux
