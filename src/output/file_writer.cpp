#include "output/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace prismalux {

std::string write_file_atomically(const std::string& path,
                                  const std::function<std::string(const WriteBytes&)>& produce) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat existing {};
  const bool replacing = ::stat(path.c_str(), &existing) == 0;
  if (replacing && S_ISDIR(existing.st_mode)) return std::strerror(EISDIR);

  std::string tmp = dir + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);

  int error = 0;
  const WriteBytes write = [&](std::string_view bytes) {
    while (!error && !bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return error == 0;
  };
  std::string failure = produce(write);

  if (!failure.empty() && !error) error = EIO;
  if (!error) {
    // The new file gets the old one's permissions, or the usual ones.
    mode_t mode = 0;
    if (replacing) {
      mode = existing.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) error = errno;
  }
  // Only a file that replaces another must reach the disk before the rename;
  // otherwise a crash could leave neither version.
  if (!error && replacing && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error && failure.empty()) failure = std::strerror(error);
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return failure;
  }
  return {};
}

}  // namespace prismalux
