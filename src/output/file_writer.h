// Writing a file so that nothing is lost: an existing file is replaced only
// by a complete new one, or, where a replacement could not keep its owner,
// group, ACL or other names, written in place with a copy of its old
// content to put back on any failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace prismalux {

// Appends bytes to the file being written; false once writing has failed.
using WriteBytes = std::function<bool(std::string_view)>;

// The outcome of a write. `message` says why it failed (and what became of
// an old file); a stopped write (Ctrl-C, SIGTERM, SIGHUP) changed nothing;
// a busy file is being written in place by another run (nothing changed).
struct WriteStatus {
  enum Kind { Ok, Failed, Stopped, Busy } kind = Ok;
  std::string message;
  bool ok() const { return kind == Ok; }
};

// Calls `produce` with a writer, then puts the file in place. `produce`
// returns an empty string, or the reason it could not produce the data.
WriteStatus write_file_atomically(const std::string& path,
                                  const std::function<std::string(const WriteBytes&)>& produce);

// The same for a writer that lays out the file itself: `create` fills the
// empty regular file open at `fd` (offset 0, writable, seekable) and
// returns an empty string, or the reason it failed.
WriteStatus write_new_file_atomically(const std::string& path, const std::function<std::string(int fd)>& create);

// True when `a` and `b` name one existing file (device and inode), however
// they are spelt.
bool same_file(const std::string& a, const std::string& b);

}  // namespace prismalux
