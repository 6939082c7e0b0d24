#include "base/whole_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fstream>

namespace prismalux {

std::string read_whole_file(const std::string& path, size_t limit, std::string& content) {
  // Only a regular file: a folder has no content, and a FIFO or a device
  // would block or never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file (a FIFO, a device or a socket)";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::strerror(errno);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "cannot be read";
  if (static_cast<size_t>(size) > limit) return "too large";
  in.seekg(0);
  content.assign(static_cast<size_t>(size), '\0');
  in.read(content.data(), size);
  if (!in && size > 0) return "cannot be read";
  return {};
}

}  // namespace prismalux
