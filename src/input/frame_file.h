// Reading a camera frame, by the kind its name shows.
#pragma once

#include <string>

#include "base/frame.h"

namespace prismalux {

// ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp" (any case).
bool is_image_file(const std::string& name);

// The frame in the file at `path`: a FITS image (`hdu` as read_fits_frame
// takes it) or a camera's image file, decoded by Qt's image reader (in the
// plot library, loaded for it) in the contained child; `linear` undoes an
// 8-bit image's sRGB curve. `error` says why it cannot be used.
Frame load_frame(const std::string& path, const std::string& hdu = {}, bool linear = false);

}  // namespace prismalux
