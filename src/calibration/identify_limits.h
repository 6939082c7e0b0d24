// The limits of automatic identification, in one place, each with its
// reason (docs/line-lists.md, "How a spectrum is identified").
#pragma once

#include <cstddef>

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
// The RMS (px) of the lines a valid range is promised on (or 1.5 times
// their median error, when more): where a polynomial leaves more, the
// range is trimmed from its ends, and a solution that still leaves more is
// refused. Real lines scatter by 0.1 to 0.25 px; on synthetic lamps an RMS
// above it came with relations off by 0.4 to 1.7 px between the lines.
inline constexpr double MAX_PROMISED_RMS_PX = 0.2;
// From this many lines on, more: as much as leaves the relation known to
// MAX_UNCERTAINTY_PX (identify_fit.cpp, promised_rms).
inline constexpr size_t SCATTERED_LINES = 30;
// Lines that lie off the relation together (five in a row) may be off by
// at most this many times the arc's own robust line scatter (real centres
// scatter by 0.1 to 0.25 px from blends and unlisted lines; the median of
// five scatters by about half a line's), and by MIN_BEND_FWHM of the lines'
// width, or MIN_BEND_PX when that is less: where the lines scatter little,
// a polynomial of the order they support still leaves that much.
inline constexpr double MAX_BEND_SCATTER = 1.5;
inline constexpr double MIN_BEND_FWHM = 0.1;
inline constexpr double MIN_BEND_PX = 0.2;
// A gap without used lines wider than this fraction of the spectrum splits
// a solution; the larger group is kept.
inline constexpr double MAX_GAP = 0.2;
// Each end of a solution (the outer END_BLOCK of its lines' span, at least
// three lines) must match the list more often than chance would, below
// END_CHANCE; otherwise it is taken off.
inline constexpr double END_BLOCK = 0.2;
// A line alone at an end beyond a gap of more than this fraction of the
// spectrum is taken off (alone it confirms nothing across the gap).
inline constexpr double END_GAP = 0.1;
inline constexpr double END_CHANCE = 0.01;
// The outermost line of each end must be predicted by the others within
// MATCH_FWHM of the width, or as growth to the lamp's reach takes a line
// (REACH_FWHM, below).
// The used lines span at least this fraction of the span of the detected
// lines at least SPAN_SNR times the noise that the relation puts inside
// the wavelengths the list covers: a lamp that lights part of the detector
// is identified over that part. Never less than MIN_SPAN of the spectrum,
// and never more than MAX_SPAN_NEEDED (half the spectrum was always
// enough).
inline constexpr double MIN_SPAN_OF_LINES = 2.0 / 3.0;
inline constexpr double MIN_SPAN = 0.3;
inline constexpr double MAX_SPAN_NEEDED = 0.5;
// Growing to the lamp's reach: beyond the outermost used lines, a detected
// line at least REACH_SNR times the noise (fainter ones beyond the lines
// are too often lines no list holds) is taken when the relation is
// uncertain there (three standard errors, three times the lines' scatter
// and twice how far one order more moves it) by at most REACH_FWHM of the
// lines' width, exactly one list line lies that close to where it puts the
// line, and no other detected line half as bright that close to where it
// puts that list line.
inline constexpr double REACH_FWHM = 2;
// A list line that close which the lamp's lines of its spectrum say would
// be fainter than a tenth of the detected line even this many times
// brighter than expected is no rival (lamps differ from the list's
// intensities by a factor of a few).
inline constexpr double IMPLAUSIBLY_FAINT = 10;
inline constexpr double REACH_SNR = 30;
// ... or where a relation one order lower, whose RMS is at most this many
// times the relation's, predicts it so (it extrapolates more steadily).
inline constexpr double LOWER_ORDER_RMS = 1.5;
inline constexpr double SPAN_SNR = 10;
// The valid range reaches at most this fraction of the spectrum beyond the
// outermost used lines.
inline constexpr double MAX_WIDENING = 0.03;
// At least this many lines used (and the order + 3).
inline constexpr int MIN_LINES = 6;
// The chance that random lines match as well, times the relations the
// search chose among, below this.
inline constexpr double MAX_CHANCE = 1e-3;

// The figure of merit (RMS / (0.1 FWHM) + the unidentified fraction of the
// strongest lines / 0.3 + the unidentified fraction of the list's lines /
// 0.3) at most this: right solutions score 1 to 3, wrong ones 5 and more.
inline constexpr double MAX_MERIT = 4.5;
// The same lines moved this many list lines over (either way) are fitted
// again; a fit within AMBIGUOUS_RMS of the solution's RMS (relative, or
// AMBIGUOUS_FLOOR_PX) means the list cannot tell the two apart.
inline constexpr int AMBIGUOUS_SHIFTS = 5;
inline constexpr double AMBIGUOUS_RMS = 1.5;
inline constexpr double AMBIGUOUS_FLOOR_PX = 0.05;
// The list lines a search takes part with: those within this fraction of
// the hinted range beyond its ends, and of a list longer than the spectrum
// can resolve (two lines per pixel), at most the strongest
// max(MAX_SEARCH_LINES, 2 N).
inline constexpr double RANGE_MARGIN = 0.5;
inline constexpr size_t MAX_SEARCH_LINES = 5000;
// A solution of the whole list whose valid range holds less than this
// fraction of the spectrum is searched again with the neutral lines alone.
inline constexpr double NEUTRAL_PASS_COVER = 0.75;
// How many of the strongest detected lines the figure of merit looks at.
inline constexpr size_t STRONG_LINES = 20;

// Re-identification against a reference of the same setup: the arc may
// have moved by up to this many px and stretched by up to this fraction;
// the match of the reference's lines must be less likely than this by
// chance.
inline constexpr double LIKE_MAX_SHIFT_PX = 60;
inline constexpr double LIKE_MAX_STRETCH = 0.03;
inline constexpr double LIKE_FALSE_ALARM = 1e-3;

// Refining: list lines predicted inside the spectrum are matched within
// this fraction of the lines' median FWHM.
inline constexpr double MATCH_FWHM = 0.3;
// No line's position is better than this (px), whatever its fit says.
inline constexpr double POSITION_ERROR_FLOOR = 0.02;

// The highest order of the relation (chosen, or asked for with --order).
inline constexpr int MAX_ORDER = 5;

// A normal distribution's standard deviation per median absolute deviation.
inline constexpr double MAD_TO_SIGMA = 1.4826;

}  // namespace prismalux
