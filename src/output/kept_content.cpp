#include "output/kept_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/signals.h"
#include "output/safe_path.h"

namespace prismalux {
namespace {

constexpr size_t kNameMax = 255;
constexpr const char* kKeptSuffix = ".prismalux-old";
// A kept copy begins with this line, then "DEV INO LENGTH\n", the file's
// name (LENGTH bytes) and a newline; the old content follows.
constexpr const char* kKeptHeader = "prismalux kept copy\n";
constexpr mode_t kKeptWhole = 0700;  // written and on disk; 0600 while it is written

std::string reason(int error) { return std::strerror(error); }

// Where the folder open at `dir` is, as the kernel knows it.
std::string folder_path(int dir) {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string(".");
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string header_for(const struct stat& file, const std::string& path) {
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, "%ju %ju %zu\n", static_cast<uintmax_t>(file.st_dev),
                static_cast<uintmax_t>(file.st_ino), path.size());
  return kKeptHeader + std::string(numbers) + path + "\n";
}

// The header of the kept copy open at `fd`: the file it belongs to and
// where the old content starts. False when it is not a kept copy's.
bool read_header(int fd, dev_t& dev, ino_t& ino, std::string& path, off_t& start) {
  std::vector<char> buf(PATH_MAX + 128);
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return false;
  const std::string_view text(buf.data(), static_cast<size_t>(n));
  const size_t first = std::strlen(kKeptHeader);
  if (!text.starts_with(kKeptHeader)) return false;
  const size_t line_end = text.find('\n', first);
  if (line_end == std::string_view::npos) return false;
  uintmax_t d = 0, i = 0;
  size_t length = 0;
  const std::string numbers(text.substr(first, line_end - first));
  int used = 0;
  if (std::sscanf(numbers.c_str(), "%ju %ju %zu%n", &d, &i, &length, &used) != 3 ||
      static_cast<size_t>(used) != numbers.size())
    return false;
  const size_t name_at = line_end + 1;
  if (name_at + length >= text.size() || text[name_at + length] != '\n') return false;
  dev = static_cast<dev_t>(d), ino = static_cast<ino_t>(i);
  path = std::string(text.substr(name_at, length));
  start = static_cast<off_t>(name_at + length + 1);
  return true;
}

// Copies `size` bytes of `from` starting at `from_at` into `to` at `to_at`.
std::string copy_range(int from, off_t from_at, off_t size, int to, off_t to_at, bool stoppable) {
  std::vector<char> buf(size_t{1} << 20);
  for (off_t at = 0; at < size;) {
    if (stoppable && stop_requested()) return "stopped";
    const ssize_t n = ::pread(from, buf.data(), static_cast<size_t>(std::min<off_t>(size - at, off_t(buf.size()))),
                              from_at + at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? reason(errno) : "the file ended early";
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(n - done), to_at + at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return reason(errno);
      done += w;
    }
    at += n;
  }
  return {};
}

enum class Found { None, NotOurs, Restored, Busy, Failed };

// Puts back the kept copy `name` (in `dir`, or absolute with AT_FDCWD) into
// `file`, which is `base` in its folder, when it is this user's private
// copy made for that very file and no live writer holds it.
Found restore_from(int dir, const std::string& name, const std::string& base, int file, std::string& error) {
  // Never waits on a FIFO, never follows a link.
  Fd kept(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (kept.fd < 0) return errno == ENOENT ? Found::None : Found::NotOurs;
  struct stat st {}, of {};
  if (::fstat(kept.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      ((st.st_mode & 07777) != 0600 && (st.st_mode & 07777) != kKeptWhole))
    return Found::NotOurs;
  if (::fstat(file, &of) != 0) return error = reason(errno), Found::Failed;
  dev_t dev{};
  ino_t ino{};
  std::string path;
  off_t start = 0;
  if (!read_header(kept.fd, dev, ino, path, start) || dev != of.st_dev || ino != of.st_ino ||
      path.substr(path.rfind('/') + 1) != base)
    return Found::NotOurs;
  if (::flock(kept.fd, LOCK_EX | LOCK_NB) != 0) return Found::Busy;
  // A copy still being written when the write was killed was never used:
  // the file was not touched yet.
  if ((st.st_mode & 07777) == kKeptWhole) {
    error = copy_range(kept.fd, start, st.st_size - start, file, 0, false);
    if (error.empty() && (::ftruncate(file, st.st_size - start) != 0 || ::fsync(file) != 0)) error = reason(errno);
    if (!error.empty()) return Found::Failed;
  }
  ::unlinkat(dir, name.c_str(), 0);
  if (dir != AT_FDCWD) ::fsync(dir);
  return Found::Restored;
}

std::string hash_of(const std::string& text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, h);
  return hex;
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

// Creates a private kept copy under a name `make` spells, trying again
// while the name is taken. -1 with errno when none can be made.
template <typename Make>
int create_kept(int dir, const Make& make, std::string& name, bool random_names) {
  for (int attempt = 0; attempt < (random_names ? 100 : 1); ++attempt) {
    name = make();
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

std::string random_letters() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) s += kLetters[random() % (sizeof kLetters - 1)];
  return s;
}

std::string kept_name_beside(const std::string& base) {
  const std::string name = "." + base + kKeptSuffix;
  if (name.size() <= kNameMax) return name;
  const std::string tag = "~" + hash_of(base);
  return "." + base.substr(0, kNameMax - 1 - tag.size() - std::strlen(kKeptSuffix)) + tag + kKeptSuffix;
}

std::string keep_old_content(int dir, const std::string& base, int file, KeptCopy& kept) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return reason(errno);
  const std::string header = header_for(st, joined(folder_path(dir), base));
  kept.start = static_cast<off_t>(header.size());
  kept.size = st.st_size;
  const std::string cut = base.substr(0, kNameMax - 30);
  std::string why;
  // Beside the file under its own name; under another (found by the mark)
  // when something else holds that name; else in the temporary folder.
  for (int place = 0; place < 3; ++place) {
    const bool beside = place < 2;
    kept.folder = beside ? dir : AT_FDCWD;
    int fd = -1;
    if (place == 0) {
      fd = create_kept(dir, [&] { return kept_name_beside(base); }, kept.name, false);
    } else if (place == 1) {
      fd = create_kept(dir, [&] { return "." + cut + kKeptSuffix + "-" + random_letters(); }, kept.name, true);
    } else {
      const std::string prefix = "prismalux-old-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-";
      fd = create_kept(AT_FDCWD, [&] { return joined(temporary_folder(), prefix + random_letters()); }, kept.name, true);
    }
    if (fd < 0) {
      if (place == 0 && errno == EEXIST) continue;  // someone else's file holds the name
      why = beside ? reason(errno) : temporary_folder() + ": " + reason(errno);
      if (beside) place = 1;  // no room in the folder
      continue;
    }
    kept.fd = Fd(fd);
    ::flock(fd, LOCK_EX | LOCK_NB);
    kept.where = beside ? joined(folder_path(dir), kept.name) : kept.name;
    // The mark says where the copy is, whatever the next run's temporary
    // folder; without it only the copy under its own name beside the file
    // is found.
    const std::string mark = beside ? kept.name : kept.where;
    std::string error;
    if (::fsetxattr(file, kKeptMark, mark.data(), mark.size(), 0) != 0 && place != 0)
      error = "the file cannot be marked with where its copy is: " + reason(errno);
    if (error.empty()) error = copy_range(file, 0, st.st_size, fd, kept.start, true);
    if (error.empty() && ::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      error = reason(errno);
    // Whole and on disk, its name too: from here a kill leaves it to be put back.
    if (error.empty() && (::fsync(fd) != 0 || ::fchmod(fd, kKeptWhole) != 0 || ::fsync(fd) != 0)) error = reason(errno);
    if (error.empty()) {
      Fd folder(beside ? Fd() : Fd(::open(temporary_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
      ::fsync(beside ? dir : folder.fd);
      return {};
    }
    ::unlinkat(kept.folder, kept.name.c_str(), 0);
    ::fremovexattr(file, kKeptMark);
    kept.fd = Fd();
    if (error == "stopped") return error;
    why = error;
    if (beside) place = 1;  // a full disk: try the temporary folder
  }
  return why;
}

std::string put_back(const KeptCopy& kept, int file) {
  std::string error = copy_range(kept.fd.fd, kept.start, kept.size, file, 0, false);
  if (error.empty() && (::ftruncate(file, kept.size) != 0 || ::fsync(file) != 0)) error = reason(errno);
  return error;
}

void forget_kept(KeptCopy& kept, int file) {
  if (kept.fd.fd < 0) return;
  ::fremovexattr(file, kKeptMark);
  ::fsync(file);
  ::unlinkat(kept.folder, kept.name.c_str(), 0);
  kept.fd = Fd();
}

Earlier restore_interrupted(int dir, const std::string& base, int file) {
  std::string error;
  std::vector<char> mark(PATH_MAX + 1);
  const ssize_t n = ::fgetxattr(file, kKeptMark, mark.data(), mark.size());
  Found found = Found::None;
  if (n > 0) {
    const std::string where(mark.data(), static_cast<size_t>(n));
    const bool absolute = where.front() == '/';
    found = restore_from(absolute ? AT_FDCWD : dir, where, base, file, error);
    if (found == Found::Restored) {
      ::fremovexattr(file, kKeptMark);
      ::fsync(file);
    } else if (found == Found::None || found == Found::NotOurs) {
      // Marked as being written, and its copy gone (a reboot emptied the
      // temporary folder): what it holds is not whole.
      return {Earlier::Lost, "an interrupted write left it half-written and the copy of its old content (" +
                                 (absolute ? where : joined(folder_path(dir), where)) + ") is gone"};
    }
  } else {
    found = restore_from(dir, kept_name_beside(base), base, file, error);
  }
  if (found == Found::Busy) return {Earlier::Busy, {}};
  if (found == Found::Failed) return {Earlier::Failed, error};
  return {};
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

Earlier recover_interrupted_write(const std::string& path) {
  Fd dir;
  std::string base;
  if (!open_folder_of(path, dir, base).empty()) return {};
  Fd file(::openat(dir.fd, base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return {};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return {Earlier::Busy, {}};
  return restore_interrupted(dir.fd, base, file.fd);
}

}  // namespace prismalux
