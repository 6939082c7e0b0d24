// Reading camera frames (2-D images, colour cubes, Bayer mosaics) from FITS
// files.
#pragma once

#include <functional>
#include <string>

#include "base/frame.h"

namespace prismalux {

// The frame in the HDU `hdu` names (its number, 0 being the primary, or its
// EXTNAME), or else the first image of two dimensions (or three, with one or
// three planes) larger than one pixel along both. A BAYERPAT keyword makes a
// one-channel frame three channels of half its size (`notes` says so).
// Compressed and packed files are decoded in a child process.
Frame read_fits_frame(const std::string& path, const std::string& hdu);

// `read()` run in the decoding child; its frame handed back whole, or an
// error when the child crashed, ran out of memory or took too long.
Frame frame_in_child(const std::function<Frame()>& read);

}  // namespace prismalux
