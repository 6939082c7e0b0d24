#include "output/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/signals.h"
#include "output/kept_content.h"
#include "output/safe_path.h"

namespace prismalux {
namespace {

std::string reason(int error) { return std::strerror(error); }


// How the data reach what the name denotes.
enum class Way {
  Replace,  // a new file renamed over the old one (or made, when there is none)
  InPlace,  // the existing file written over, its old content kept aside
  Stream,   // a FIFO, device or terminal, opened by name and written into
  Through,  // one of the program's own open descriptors, written after what it holds
};

struct Target {
  Way way = Way::Replace;
  Fd dir;                // the folder holding the file (Replace, InPlace)
  std::string base;      // the file's name in that folder
  std::string path;      // the file itself, for messages
  bool exists = false;
  struct stat st {};
  int descriptor = -1;   // Through: the program's descriptor
  Fd stream;             // Stream: what the name denotes, found (not yet opened for writing)
};

// One of the program's own descriptors, open for writing, on the file `st`.
int own_descriptor(const struct stat& st) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  const int listing = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd == listing) continue;
    struct stat o {};
    if (::fstat(static_cast<int>(fd), &o) != 0 || o.st_dev != st.st_dev || o.st_ino != st.st_ino) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool in_my_groups(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(n, 0), gid) != groups.begin() + std::max(n, 0);
}

// What is open at `fd`, as a name the kernel resolves to it again.
std::string by_descriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool has_extended_attributes(int dir, const std::string& base) {
  Fd file(::openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return file.fd >= 0 && ::listxattr(by_descriptor(file.fd).c_str(), nullptr, 0) > 0;
}

// Decides how `name` is written, by what it finally is, never by its
// spelling: the folder is reached without following other users' links
// in shared folders, and what is checked there is what is written.
std::string resolve(const std::string& name, Target& t) {
  t.path = name;
  // One of the program's own descriptors (/dev/stdout, /dev/fd/N), which
  // only the kernel's own following finds.
  if (::stat(name.c_str(), &t.st) == 0 && !S_ISDIR(t.st.st_mode)) {
    t.descriptor = own_descriptor(t.st);
    if (t.descriptor >= 0) {
      t.way = Way::Through;
      return {};
    }
  }
  if (std::string error = open_folder_of(name, t.dir, t.base); !error.empty()) return error;
  Fd seen(::openat(t.dir.fd, t.base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (seen.fd < 0) {
    if (errno == ENOENT) return {};
    return reason(errno);
  }
  if (::fstat(seen.fd, &t.st) != 0) return reason(errno);
  if (S_ISLNK(t.st.st_mode)) return "the name was changed to a link while it was saved";
  if (S_ISDIR(t.st.st_mode)) return reason(EISDIR);
  if (!S_ISREG(t.st.st_mode)) {  // a FIFO, device or terminal: this very one is written
    t.way = Way::Stream;
    t.stream = std::move(seen);
    return {};
  }
  t.exists = true;
  // A write-protected file is refused, for root as for everyone.
  if ((t.st.st_mode & 0222) == 0) return reason(EACCES);
  if (::faccessat(t.dir.fd, t.base.c_str(), W_OK, AT_EACCESS) != 0) return reason(errno);
  // A new file in its place could not keep its other names, its owner, its
  // group or its ACL and extended attributes: write the file itself.
  const bool root = ::geteuid() == 0;
  const bool keeps_owner = root || (t.st.st_uid == ::geteuid() && in_my_groups(t.st.st_gid));
  const bool folder_writable = ::faccessat(t.dir.fd, ".", W_OK, AT_EACCESS) == 0;
  if (t.st.st_nlink > 1 || !keeps_owner || !folder_writable || has_extended_attributes(t.dir.fd, t.base))
    t.way = Way::InPlace;
  return {};
}

std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return reason(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string write_at(int fd, const char* p, size_t bytes, off_t offset) {
  while (bytes) {
    const ssize_t w = ::pwrite(fd, p, bytes, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return reason(errno);
    }
    p += w, bytes -= static_cast<size_t>(w), offset += w;
  }
  return {};
}

bool sync_ok(int fd) {
  // Pipes, terminals and devices cannot be synchronised: nothing is lost.
  return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

// A temporary name in the folder `dir` made from `like` that fits every
// file name (at most 255 bytes), created empty and private.
int make_temporary(int dir, const std::string& like, std::string& tmp) {
  constexpr size_t kNameMax = 255;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = kTemporaryMark + random_letters();
    tmp = "." + like.substr(0, kNameMax - 1 - suffix.size()) + suffix;
    const int fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Locked while it lives: a later run removes it only when nobody holds
    // it; and marked as this program's (kTemporaryMode, which no file
    // keeps once written), so that no file of the user's is ever taken for
    // it, whatever its name.
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB), ::fchmod(fd, kTemporaryMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The process's umask, read once: reading it means setting it, which must
// not race with the writers of other threads.
mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// A file without a name in the temporary folder (gone when closed, even
// when the program is killed).
int anonymous_temporary() {
  const std::string folder = temporary_folder();
  int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/prismalux.XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Copies `size` bytes of `from` (from its start) into `to` at its start,
// stopping when a stop is requested.
WriteStatus copy_contents(int from, int to, off_t size, bool positioned) {
  std::vector<char> buf(size_t{1} << 20);
  for (off_t at = 0; at < size;) {
    if (stop_requested()) return {WriteStatus::Stopped, {}};
    const ssize_t n = ::pread(from, buf.data(), static_cast<size_t>(std::min<off_t>(size - at, off_t(buf.size()))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {WriteStatus::Failed, n < 0 ? reason(errno) : "the file ended early"};
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    std::string error = positioned ? write_at(to, piece.data(), piece.size(), at) : write_all(to, piece);
    if (!error.empty()) return {WriteStatus::Failed, error};
    at += n;
  }
  return {};
}

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Calls `create` on a new anonymous temporary file; its descriptor, or -1
// with `status` saying why.
int produce_aside(const std::function<std::string(int)>& create, WriteStatus& status) {
  Fd fd(anonymous_temporary());
  if (fd.fd < 0) {
    status = {WriteStatus::Failed, "no temporary file can be made in " + temporary_folder() + ": " + reason(errno)};
    return -1;
  }
  std::string error = create(fd.fd);
  if (stop_requested()) status = {WriteStatus::Stopped, {}};
  else if (!error.empty()) status = {WriteStatus::Failed, error};
  return status.ok() ? fd.release() : -1;
}

// Into a FIFO, device, terminal or one of the program's descriptors.
WriteStatus write_streamed(const Target& t, const std::function<std::string(int)>& create) {
  WriteStatus status;
  Fd data(produce_aside(create, status));
  if (!status.ok()) return status;
  Fd out(t.way == Way::Through ? ::fcntl(t.descriptor, F_DUPFD_CLOEXEC, 0)
                               : ::open(by_descriptor(t.stream.fd).c_str(), O_WRONLY | O_CLOEXEC));
  if (out.fd < 0) return {WriteStatus::Failed, reason(errno)};
  status = copy_contents(data.fd, out.fd, size_of(data.fd), false);
  if (status.ok() && !sync_ok(out.fd)) status = {WriteStatus::Failed, reason(errno)};
  return status;
}

// The new file beside the old, renamed over it once complete and on disk.
WriteStatus write_replacing(const Target& t, const std::function<std::string(int)>& create, bool& no_room) {
  std::string tmp;
  Fd fd(make_temporary(t.dir.fd, t.base, tmp));
  if (fd.fd < 0) {
    no_room = errno == EACCES || errno == EPERM || errno == EROFS;
    return {WriteStatus::Failed, reason(errno)};
  }
  WriteStatus status;
  try {
    std::string error = create(fd.fd);
    if (stop_requested()) status = {WriteStatus::Stopped, {}};
    else if (!error.empty()) status = {WriteStatus::Failed, error};
    if (status.ok()) {
      mode_t mode;
      if (t.exists) {
        mode = t.st.st_mode & 07777;
        // Special bits are not carried to a file whose owner could not be kept.
        if (::fchown(fd.fd, t.st.st_uid, t.st.st_gid) != 0) mode &= 0777;
      } else {
        mode = 0666 & ~process_umask();
      }
      if (::fchmod(fd.fd, mode) != 0 || ::fsync(fd.fd) != 0) status = {WriteStatus::Failed, reason(errno)};
    }
    if (status.ok() && stop_requested()) status = {WriteStatus::Stopped, {}};
    // The rename replaces whatever holds the name now, never following a link.
    if (status.ok() && ::renameat(t.dir.fd, tmp.c_str(), t.dir.fd, t.base.c_str()) != 0)
      status = {WriteStatus::Failed, reason(errno)};
  } catch (...) {
    ::unlinkat(t.dir.fd, tmp.c_str(), 0);
    throw;
  }
  if (!status.ok()) {
    ::unlinkat(t.dir.fd, tmp.c_str(), 0);
    return status;
  }
  ::fsync(t.dir.fd);
  return status;
}

// The existing file written over: the new content is made aside first, the
// old content kept beside the file (else in the temporary folder) and the
// space reserved, so that a failure (a full disk) or a signal puts the old
// content back, and a later run puts it back after a kill. The file is
// locked throughout: a second writer is refused, not interleaved.
WriteStatus write_over(const Target& t, const std::function<std::string(int)>& create) {
  WriteStatus status;
  Fd data(produce_aside(create, status));
  if (!status.ok()) return status;
  const off_t new_size = size_of(data.fd);

  Fd file(::openat(t.dir.fd, t.base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0 && errno == EACCES)
    return {WriteStatus::Failed, "the file cannot be read, so no copy of its old content can be kept; nothing was written"};
  if (file.fd < 0) return {WriteStatus::Failed, reason(errno)};
  struct stat now {};
  if (::fstat(file.fd, &now) != 0 || now.st_dev != t.st.st_dev || now.st_ino != t.st.st_ino)
    return {WriteStatus::Failed, "the file was replaced while it was saved; nothing was written"};
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return {WriteStatus::Busy, "being written by another run"};
  // An earlier write killed halfway is undone first; one whose old content
  // is gone is simply written over whole.
  const Earlier earlier = restore_interrupted(t.dir.fd, t.base, file.fd);
  if (earlier.kind == Earlier::Busy) return {WriteStatus::Busy, "being written by another run"};
  if (earlier.kind == Earlier::Failed)
    return {WriteStatus::Failed, "the old content kept by an interrupted write cannot be put back (" + earlier.message +
                                     "); nothing was written"};
  const off_t old_size = size_of(file.fd);

  KeptCopy kept;
  if (std::string why = keep_old_content(t.dir.fd, t.base, file.fd, kept); !why.empty()) {
    if (why == "stopped") return {WriteStatus::Stopped, {}};
    return {WriteStatus::Failed, "no copy of the old content can be kept (" + why + "); nothing was written"};
  }
  if (const int e = ::posix_fallocate(file.fd, 0, std::max(new_size, old_size)); e && e != EOPNOTSUPP && e != EINVAL) {
    forget_kept(kept, file.fd);
    return {WriteStatus::Failed, reason(e) + "; the file was not changed"};
  }

  status = copy_contents(data.fd, file.fd, new_size, true);
  if (status.ok() && (::ftruncate(file.fd, new_size) != 0 || ::fsync(file.fd) != 0))
    status = {WriteStatus::Failed, reason(errno)};
  if (status.ok()) {
    forget_kept(kept, file.fd);
    return status;
  }
  // Put the old content back, whatever stops are pending.
  const std::string put = put_back(kept, file.fd);
  const std::string what = status.kind == WriteStatus::Stopped ? "stopped" : status.message;
  if (put.empty()) {
    forget_kept(kept, file.fd);
    return {WriteStatus::Failed, what + "; the old content was put back"};
  }
  return {WriteStatus::Failed, what + "; the old content could not be put back (" + put + ") and is kept in " + kept.where};
}

WriteStatus write(const std::string& path, const std::function<std::string(int)>& create) {
  Target t;
  if (std::string error = resolve(path, t); !error.empty()) return {WriteStatus::Failed, error};
  if (t.way == Way::Stream || t.way == Way::Through) return write_streamed(t, create);
  remove_stale_temporaries(t.dir.fd, t.path.substr(0, t.path.rfind('/') + 1));
  if (t.way == Way::InPlace) return write_over(t, create);
  bool no_room = false;
  WriteStatus status = write_replacing(t, create, no_room);
  // A writable file in a folder where nothing new can be made.
  if (no_room && t.exists) return write_over(t, create);
  return status;
}

}  // namespace

WriteStatus write_file_atomically(const std::string& path,
                                  const std::function<std::string(const WriteBytes&)>& produce) {
  return write(path, [&](int fd) {
    std::string error;
    const WriteBytes bytes = [&](std::string_view piece) {
      if (error.empty() && stop_requested()) error = "stopped";
      if (error.empty()) error = write_all(fd, piece);
      return error.empty();
    };
    std::string failure = produce(bytes);
    return failure.empty() ? error : failure;
  });
}

WriteStatus write_new_file_atomically(const std::string& path, const std::function<std::string(int fd)>& create) {
  return write(path, create);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace prismalux
