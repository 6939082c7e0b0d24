/*
 * Picks a reader for a camera frame by the file's name and passes failures back as text in the
 * frame's `error`. Image files go through a function looked up in the plot library and run by the
 * FITS library's `frame_in_child`, so they need both libraries; the rest must be FITS by name and
 * go to `read_frame`.
 */
#include "input/frame_file.h"

#include <algorithm>
#include <cctype>

#include "base/library.h"
#include "fits/fits_library.h"
#include "input/spectrum_file.h"

namespace prismalux {

bool is_image_file(const std::string& name) {
  std::string lower = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp"}) {
    const std::string e(ext);
    // Strictly longer, so a bare ".png" is no image, while "M31.PNG" (7 characters against 4) is.
    if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

Frame load_frame(const std::string& path, const std::string& hdu, bool linear) {
  Frame f;
  // Tested before file_kind, which finds ".fit" anywhere: "m31.fits.png" is read as an image.
  if (is_image_file(path)) {
    std::string unavailable;
    const FitsLibrary& fits = fits_library(unavailable);
    using Reader = void (*)(const char*, bool, Frame*);
    // Looked up once, whichever thread comes first.
    static std::string reader_error;
    // A failed lookup is kept as well: later calls get the same null reader and reader_error, with
    // no second try.
    static const Reader reader = [] {
      return reinterpret_cast<Reader>(load_library_symbol("libprismalux_plot.so", "prismalux_read_image", reader_error));
    }();
    // With both libraries missing, the plot library's reason is the one reported.
    if (!reader) unavailable = reader_error;
    if (!reader || !fits.frame_in_child) {
      f.error = "image files cannot be read here (" + unavailable + ")";
      return f;
    }
    return fits.frame_in_child([&] {
      Frame image;
      reader(path.c_str(), linear, &image);
      return image;
    });
  }
  if (file_kind(path) != FileKind::Fits) {
    f.error = "not a frame: frames are read from FITS files (.fits, .fit, .fts, .fz)";
    return f;
  }
  std::string unavailable;
  const FitsLibrary& fits = fits_library(unavailable);
  if (!fits.read_frame) {
    f.error = unavailable;
    return f;
  }
  return fits.read_frame(path, hdu);
}

}  // namespace prismalux
