// A small file read whole (calibration files, line lists).
#pragma once

#include <cstddef>
#include <string>

namespace prismalux {

// The content of the file at `path` in `content`; empty on success, else
// the reason ("too large" for a file of more than `limit` bytes).
std::string read_whole_file(const std::string& path, size_t limit, std::string& content);

}  // namespace prismalux
