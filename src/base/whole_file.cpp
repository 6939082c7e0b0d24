#include "base/whole_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace prismalux {

std::string read_whole_file(const std::string& path, size_t limit, std::string& content) {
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
