// Measuring the pixel position of a spectral line in the chosen channels.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dialogue/session.h"

namespace prismalux {

enum class LineKind { ZerothOrder, KnownLine };

// Which channels of dat0 take part; asks only when there is more than one.
std::vector<int> choose_channels(Session& s);

// Lets the user mark the line in each channel, fits it and asks to accept the
// fit. The mean position over the channels, or nothing when the user abandons.
// At a terminal a note follows the mean when channels disagree.
std::optional<double> measure_line(Session& s, LineKind kind, const std::vector<int>& channels);

// The note for the first two channels whose positions lie more than three
// times their combined standard error apart; nothing when all agree.
std::optional<std::string> channels_disagree(const std::vector<double>& positions, const std::vector<double>& errors,
                                             const std::vector<int>& channels);

}  // namespace prismalux
