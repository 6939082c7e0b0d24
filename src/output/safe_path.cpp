/*
 * Keeps a queue of name parts still to walk and one O_PATH descriptor on the folder reached so
 * far. A link's target is split and put at the front of the queue, so links at any depth pass
 * through the same loop and checks as plain parts. The walk succeeds at a last part that is absent
 * or not a link, and only then sets `base`.
 */
#include "output/safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace prismalux {
namespace {

// Empty parts are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". The walk skips an empty
// part in the middle, but a trailing one means a folder was named and ends in EISDIR.
std::deque<std::string> parts_of(const std::string& name) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= name.size()) {
    const size_t slash = name.find('/', at);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    parts.push_back(name.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

}  // namespace

std::string open_folder_of(const std::string& name, Fd& folder, std::string& base) {
  if (name.empty()) return std::strerror(ENOENT);
  Fd at(::open(name.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return std::strerror(errno);
  std::deque<std::string> parts = parts_of(name);
  int links = 0;
  // The folder reached, opened to be read and synchronised.
  const auto finish = [&](const std::string& part) {
    // An O_PATH descriptor can be neither read nor synchronised, so the folder is opened again
    // through itself, not by name.
    folder = Fd(::openat(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return std::string(std::strerror(errno));
    base = part;
    return std::string();
  };
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    const bool last = parts.empty();
    if (part.empty() || part == "." || (part == ".." && !last)) {
      if (last) return std::strerror(EISDIR);
      if (part == "..") at = Fd(::openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.fd < 0) return std::strerror(errno);
      continue;
    }
    if (part == "..") return std::strerror(EISDIR);
    // What is checked is what is read or entered: the part itself, open.
    Fd here(::openat(at.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (here.fd < 0) {
      // A missing last part is a success, so a file yet to be created can be located; a missing
      // folder on the way is an error.
      if (errno == ENOENT && last) return finish(part);
      return std::strerror(errno);
    }
    struct stat st {};
    if (::fstat(here.fd, &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk: two links naming each other would otherwise refill the queue
      // forever.
      if (++links > 40) return std::strerror(ELOOP);
      struct stat dir {};
      if (::fstat(at.fd, &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) &&
          st.st_uid != ::geteuid() && st.st_uid != dir.st_uid)
        return std::strerror(EACCES) + std::string(" (a link in a shared folder that belongs to another user is not followed)");
      std::vector<char> buf(PATH_MAX + 1);
      // The empty name reads the very link held open in `here`, whose owner was just checked, even
      // if its name now denotes something else.
      const ssize_t n = ::readlinkat(here.fd, "", buf.data(), buf.size());
      if (n <= 0) return std::strerror(n < 0 ? errno : ENOENT);
      const std::string to(buf.data(), static_cast<size_t>(n));
      std::deque<std::string> more = parts_of(to);
      parts.insert(parts.begin(), more.begin(), more.end());
      // A relative target goes on from the folder that holds the link, so `at` stays as it is.
      if (to.front() == '/') at = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      continue;
    }
    if (last) return finish(part);
    if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
    at = std::move(here);
  }
  return std::strerror(EISDIR);
}

}  // namespace prismalux
