// Camera image files read with Qt's image reader (the plot library's
// entry for them, loaded at run time by input/frame_file.cpp).
#pragma once

#include "base/frame.h"

// Reads the image at `file` into `out` (its `error` set when it cannot be
// used); `linear` undoes the sRGB curve of 8-bit images.
extern "C" void prismalux_read_image(const char* file, bool linear, prismalux::Frame* out);
