// A camera frame loaded at a terminal: its spectrum found, shown on the
// frame, the aperture marked again if the user wants, and extracted into
// the workspace.
#pragma once

#include <string>

#include "base/frame.h"
#include "dialogue/session.h"

namespace prismalux {

// Extracts the spectrum of `f` (read from `name`) into s.ws.dat0, showing
// the frame with its trace, aperture and background bands, then the
// spectrum. False, after saying why and waiting for Enter, when no
// spectrum can be taken out of it.
bool extract_frame(Session& s, Frame f, const std::string& name);

// The frame's channels summed, each pixel put on 0..1 by a stretch that
// shows faint light (asinh above the median, up to the 99.8th percentile).
std::vector<float> stretched(const Frame& f);

}  // namespace prismalux
