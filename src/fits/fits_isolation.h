// Reading a FITS file whose data must be decoded (tile-compressed images,
// gzip and other packed files) in a child process with limits on memory and
// CPU: a decoder that crashes, runs away or loops on damaged data ends the
// child, not the program, and the file is refused.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>

#include "fits/fits_data.h"

namespace prismalux {

// Every use of the FITS library in this process holds this lock shared; a
// fork holds it alone, so that no child starts with the library's own locks
// taken by another thread.
std::shared_mutex& fits_library_calls();

// True when the file begins as a packed file does (gzip, compress, pkzip,
// bzip2): the library would unpack it before reading.
bool packed(const std::string& path);

// The child's limits, in seconds of CPU and of waiting (20 and 40 unless
// set; a fuzzer sets them below its own timeout).
void set_decoding_limits(int cpu_seconds, int wall_seconds);

// Work for the child: its result as bytes; `failed` set when it failed
// (then a failure after taking much memory counts as running out of it).
using ChildWork = std::function<std::string(bool& failed)>;
struct ChildBytes {
  std::string bytes;  // the work's result, whole
  std::string error;  // the child crashed, ran out of memory or time, or was stopped
};
// `work` run in a child process with the decoding limits.
ChildBytes run_in_child(const ChildWork& work);

// `read(path)` run in a child process; its result handed back whole, or an
// error when the child crashed, was stopped by its limits or took too long.
FitsSpectrum read_in_child(const std::string& path, FitsSpectrum (*read)(const std::string&));

}  // namespace prismalux
