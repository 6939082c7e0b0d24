#include "output/kept_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/descriptor.h"

namespace prismalux {
namespace {

constexpr size_t kNameMax = 255;
constexpr const char* kKeptSuffix = ".prismalux-old";

// Copies all of `from` over `to` and cuts `to` to its size.
std::string copy_back(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return std::strerror(errno);
  std::vector<char> buf(size_t{1} << 20);
  for (off_t at = 0; at < st.st_size;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::strerror(errno) : "the kept copy ended early";
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::strerror(errno);
      done += w;
    }
    at += n;
  }
  if (::ftruncate(to, st.st_size) != 0 || ::fsync(to) != 0) return std::strerror(errno);
  return {};
}

// Puts back one kept copy (`dir` and `name`; `dir` may be AT_FDCWD for an
// absolute name) when no live writer holds it.
std::string restore_from(int dir, const std::string& name, int file) {
  Fd kept(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (kept.fd < 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  // Only a copy this program made: a private file of this user's.
  struct stat st {};
  if (::fstat(kept.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      ((st.st_mode & 07777) != 0600 && (st.st_mode & 07777) != 0700))
    return {};
  if (::flock(kept.fd, LOCK_EX | LOCK_NB) != 0) return "busy";
  // A kept copy is complete once written and synchronised; one cut short
  // by the kill was never used, and the file was not yet touched.
  if (st.st_mode & S_IXUSR) {  // marked complete
    if (std::string error = copy_back(kept.fd, file); !error.empty()) return error;
  }
  ::unlinkat(dir, name.c_str(), 0);
  if (dir != AT_FDCWD) ::fsync(dir);
  return {};
}

bool stale_temporary_name(const std::string& name) {
  // "." + a name + kTemporaryMark + six letters or digits
  const size_t mark = std::strlen(kTemporaryMark);
  if (name.size() < 2 + mark + 6 || name[0] != '.' || name.compare(name.size() - 6 - mark, mark, kTemporaryMark) != 0)
    return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

std::string kept_name_beside(const std::string& base) {
  return "." + base.substr(0, kNameMax - 1 - std::strlen(kKeptSuffix)) + kKeptSuffix;
}

std::string kept_name_elsewhere(const struct stat& file) {
  return temporary_folder() + "/prismalux-old-" + std::to_string(file.st_dev) + "-" + std::to_string(file.st_ino);
}

std::string restore_interrupted(int dir, const std::string& base, int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::strerror(errno);
  std::string error = restore_from(dir, kept_name_beside(base), file);
  if (error.empty()) error = restore_from(AT_FDCWD, kept_name_elsewhere(st), file);
  return error;
}

void remove_stale_temporaries(int dir, const std::string& folder_name) {
  static std::mutex m;
  static std::set<std::tuple<dev_t, ino_t, std::string>> done;
  struct stat folder {};
  if (::fstat(dir, &folder) != 0) return;
  {
    std::lock_guard lock(m);
    if (!done.emplace(folder.st_dev, folder.st_ino, folder_name).second) return;
  }
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing))
    if (stale_temporary_name(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(listing);
  for (const auto& name : names) {
    Fd tmp(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (tmp.fd < 0 || ::fstat(tmp.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != kTemporaryMode || st.st_nlink != 1)
      continue;
    if (::flock(tmp.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    ::unlinkat(dir, name.c_str(), 0);
  }
}

std::string recover_interrupted_write(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return {};
  Fd file(::openat(dir.fd, base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return {};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return "busy";
  return restore_interrupted(dir.fd, base, file.fd);
}

}  // namespace prismalux
