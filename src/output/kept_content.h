// What a write in place leaves behind when it is killed, and how a later run
// finds it: the old content kept under a name of its own (beside the file,
// where a reboot does not lose it, else in the temporary folder), locked
// while its writer lives; and the temporaries of replacing writes, locked
// the same way.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <string>

namespace prismalux {

// $TMPDIR, else /tmp.
std::string temporary_folder();

// A temporary of a replacing write is ".NAME" + this + six letters or digits.
inline constexpr const char* kTemporaryMark = ".prismalux-";
// ... and has this mode while it is written (private, and the sticky bit,
// which no file it becomes keeps): only such a file is ever taken for a
// stale temporary and removed.
inline constexpr mode_t kTemporaryMode = 01600;

// Where the old content of the file `base` in a folder is kept during a
// write in place: beside it, or (no room in the folder) in the temporary
// folder under the file's device and inode.
std::string kept_name_beside(const std::string& base);
std::string kept_name_elsewhere(const struct stat& file);

// Puts back the old content of an interrupted write in place of the file
// open at `file` (which the caller has locked): the kept copy is copied
// back and removed when no live writer holds it. Empty when there was none
// or it was put back; "busy" when a live writer holds it; else why not.
std::string restore_interrupted(int dir, const std::string& base, int file);

// Removes, once per folder in a process, this program's temporaries that
// no live writer holds (".NAME.prismalux-XXXXXX", mode kTemporaryMode,
// owned by this user). The folder `dir` is known by its device, inode and
// the name it was reached by, `folder` (a removed folder's inode may come
// back as a new folder's).
void remove_stale_temporaries(int dir, const std::string& folder);

// For a run that decides whether `path` is done: an interrupted write in
// place of it is undone first. Empty, or why it could not be.
std::string recover_interrupted_write(const std::string& path);

}  // namespace prismalux
