#include "output/file_writer.h"

#include "console/workspace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace prismalux {
namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// What a name denotes once its symbolic links are followed.
struct Target {
  std::string path;     // the file itself (the end of any chain of links)
  bool exists = false;  // a regular file is there
  bool direct = false;  // not a regular file (FIFO, device, terminal): written into, never replaced
  struct stat st {};
};

std::string resolve(const std::string& name, Target& t) {
  t.path = name;
  for (int hops = 0;; ++hops) {
    struct stat link {};
    if (::lstat(t.path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    // Links into /proc and /dev (/dev/stdout, /proc/self/fd/1) stand for
    // open files: write through them as they are.
    if (hops == 40 || t.path.rfind("/proc/", 0) == 0 || t.path.rfind("/dev/", 0) == 0) {
      t.direct = true;
      break;
    }
    std::vector<char> buf(static_cast<size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(t.path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::strerror(errno);
    const std::string to(buf.data(), static_cast<size_t>(n));
    t.path = to.front() == '/' ? to : folder_of(t.path) + to;
  }
  if (::stat(t.path.c_str(), &t.st) == 0) {
    if (S_ISDIR(t.st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(t.st.st_mode)) t.direct = true;
    t.exists = true;
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  } else if (t.direct) {
    return std::strerror(ENOENT);
  }
  if (t.direct) t.path = name;  // the kernel follows the links itself
  // A file that may not be written is not replaced either.
  if (t.exists && ::access(t.path.c_str(), W_OK) != 0) return std::strerror(errno);
  return {};
}

// A new, empty temporary file in `folder` whose name fits every file name.
int make_temporary(const std::string& folder, const std::string& like, std::string& tmp) {
  constexpr size_t kNameMax = 255;
  constexpr std::string_view kSuffix = ".XXXXXX";
  std::string base = like.substr(0, kNameMax - 1 - kSuffix.size());
  tmp = folder + "." + base + std::string(kSuffix);
  return ::mkostemp(tmp.data(), O_CLOEXEC);
}

std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Lets `produce` write into `fd`; the reason for a failure, or empty.
std::string produce_into(int fd, const std::function<std::string(const WriteBytes&)>& produce, size_t& written) {
  std::string error;
  written = 0;
  const WriteBytes write = [&](std::string_view bytes) {
    if (error.empty()) error = write_all(fd, bytes);
    if (error.empty()) written += bytes.size();
    return error.empty();
  };
  std::string failure = produce(write);
  return failure.empty() ? error : failure;
}

bool sync_ok(int fd) {
  // Pipes, terminals and devices cannot be synchronised: nothing is lost.
  return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

// Writes into the existing file itself: a FIFO or device, or a regular file
// in a folder where no new file can be made (cut to its new length).
std::string write_in_place(const Target& t, const std::function<std::string(const WriteBytes&)>& produce) {
  // Through /dev/stdout and the like, after what the stream already holds.
  const int fd = ::open(t.path.c_str(), O_WRONLY | O_CLOEXEC | (t.direct ? O_APPEND : 0));
  if (fd < 0) return std::strerror(errno);
  size_t written = 0;
  std::string failure = produce_into(fd, produce, written);
  if (failure.empty() && !t.direct && ::ftruncate(fd, static_cast<off_t>(written)) != 0) failure = std::strerror(errno);
  if (failure.empty() && !sync_ok(fd)) failure = std::strerror(errno);
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  return failure;
}

// The temporary file `tmp` (already filled) in place of t.path: on disk
// first, with the old file's permissions and owner, then renamed, and the
// folder synchronised so that the new name stays.
std::string put_in_place(const Target& t, const std::string& tmp) {
  int error = 0;
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = errno;
  if (!error) {
    mode_t mode = 0;
    if (t.exists) {
      mode = t.st.st_mode & 07777;
      if (::fchown(fd, t.st.st_uid, t.st.st_gid) != 0) {
        // Another owner cannot be kept by an ordinary user: the file becomes
        // the writer's, and special bits are not carried over.
        mode &= 0777;
      }
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) error = errno;
  }
  if (fd >= 0) ::close(fd);
  if (!error && ::rename(tmp.c_str(), t.path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(tmp.c_str());
    return std::strerror(error);
  }
  const std::string folder = folder_of(t.path);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool no_room_for_a_new_file(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Copies the file `from` into `write`.
std::string copy_file(const std::string& from, const WriteBytes& write) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::vector<char> buf(size_t{1} << 20);
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = std::strerror(errno);
    if (n <= 0 || !write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::string write_file_atomically(const std::string& path,
                                  const std::function<std::string(const WriteBytes&)>& produce) {
  Target t;
  if (std::string error = resolve(path, t); !error.empty()) return error;
  if (t.direct) return write_in_place(t, produce);
  std::string tmp;
  const int fd = make_temporary(folder_of(t.path), file_part(t.path), tmp);
  if (fd < 0) {
    const int error = errno;
    if (t.exists && no_room_for_a_new_file(error)) return write_in_place(t, produce);
    return std::strerror(error);
  }
  size_t written = 0;
  std::string failure = produce_into(fd, produce, written);
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return failure;
  }
  return put_in_place(t, tmp);
}

std::string write_new_file_atomically(const std::string& path,
                                      const std::function<std::string(const std::string&)>& create) {
  Target t;
  if (std::string error = resolve(path, t); !error.empty()) return error;
  std::string tmp;
  int fd = t.direct ? -1 : make_temporary(folder_of(t.path), file_part(t.path), tmp);
  const bool beside = fd >= 0;
  if (!beside) {
    const int error = errno;
    if (!t.direct && !(t.exists && no_room_for_a_new_file(error))) return std::strerror(error);
    // Made elsewhere, then copied into the file itself.
    const char* folder = std::getenv("TMPDIR");
    fd = make_temporary(std::string(folder && *folder ? folder : "/tmp") + "/", "prismalux", tmp);
    if (fd < 0) return std::strerror(errno);
  }
  ::close(fd);
  // The writer creates the file itself: the name is free again (a random
  // name, so no one else takes it meanwhile).
  ::unlink(tmp.c_str());
  std::string failure = create(tmp);
  if (failure.empty() && beside) return put_in_place(t, tmp);
  if (failure.empty()) failure = write_in_place(t, [&](const WriteBytes& w) { return copy_file(tmp, w); });
  ::unlink(tmp.c_str());
  return failure;
}

}  // namespace prismalux
