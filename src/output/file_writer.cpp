#include "output/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace prismalux {
namespace {

// Creates the temporary file beside `path`, lets `fill` write it, and puts it
// in place. `fill` gets the temporary file's name.
std::string replace_with(const std::string& path, const std::function<std::string(const std::string&)>& fill) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat existing {};
  const bool replacing = ::stat(path.c_str(), &existing) == 0;
  if (replacing && S_ISDIR(existing.st_mode)) return std::strerror(EISDIR);

  std::string tmp = dir + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);

  std::string failure = fill(tmp);
  int error = 0;
  if (failure.empty()) {
    // The new file gets the old one's permissions, or the usual ones.
    mode_t mode = 0;
    if (replacing) {
      mode = existing.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::chmod(tmp.c_str(), mode) != 0) error = errno;
  }
  // Only a file that replaces another must reach the disk before the rename;
  // otherwise a crash could leave neither version.
  if (failure.empty() && !error && replacing) {
    const int sync_fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (sync_fd < 0 || ::fsync(sync_fd) != 0) error = errno;
    if (sync_fd >= 0) ::close(sync_fd);
  }
  if (failure.empty() && !error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error && failure.empty()) failure = std::strerror(error);
  if (!failure.empty()) ::unlink(tmp.c_str());
  return failure;
}

}  // namespace

std::string write_file_atomically(const std::string& path,
                                  const std::function<std::string(const WriteBytes&)>& produce) {
  return replace_with(path, [&](const std::string& tmp) -> std::string {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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
    if (::close(fd) != 0 && !error) error = errno;
    if (failure.empty() && error) failure = std::strerror(error);
    return failure;
  });
}

std::string write_new_file_atomically(const std::string& path,
                                      const std::function<std::string(const std::string&)>& create) {
  return replace_with(path, [&](const std::string& tmp) {
    // The writer creates the file itself: the name is free again (a random
    // name in the target's folder, so no one else takes it meanwhile).
    ::unlink(tmp.c_str());
    return create(tmp);
  });
}

}  // namespace prismalux
