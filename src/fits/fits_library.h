// FITS reading and writing, kept in a library of their own that is loaded
// at the first FITS file (the FITS library brings network libraries with it).
#pragma once

#include <functional>
#include <string>

#include "base/frame.h"
#include "base/signals.h"
#include "fits/fits_data.h"

namespace prismalux {

struct FitsLibrary {
  // See read_fits_spectrum (input/fits_reader.h) and write_fits
  // (output/fits_writer.h).
  FitsSpectrum (*read)(const std::string& path) = nullptr;
  std::string (*write)(const SpectrumTable& t, double res, const FitsHeader& header, int fd) = nullptr;
  // See read_fits_frame (input/fits_frame.h).
  Frame (*read_frame)(const std::string& path, const std::string& hdu) = nullptr;
  // See frame_in_child (input/fits_frame.h): any frame decoder run in the
  // contained child (camera image files too).
  Frame (*frame_in_child)(const std::function<Frame()>& read) = nullptr;
  // Makes the library's stops the program's own (see adopt_stop_flags).
  void (*adopt_stops)(StopFlags* program) = nullptr;
};

// The loaded library; its functions are null, and `error` says why, when it
// cannot be loaded.
const FitsLibrary& fits_library(std::string& error);

}  // namespace prismalux

extern "C" const prismalux::FitsLibrary* prismalux_fits_library();
