// The FITS library's entry: the reader and the writer, and the program's
// stops adopted. The one file that joins input/ and output/.
#include "base/signals.h"
#include "fits/fits_library.h"
#include "input/fits_frame.h"
#include "input/fits_reader.h"
#include "output/fits_writer.h"

const prismalux::FitsLibrary* prismalux_fits_library() {
  static const prismalux::FitsLibrary lib{prismalux::read_fits_spectrum, prismalux::write_fits,
                                          prismalux::read_fits_frame, prismalux::frame_in_child,
                                          prismalux::adopt_stop_flags};
  return &lib;
}
