// What a write in place leaves behind when it is killed, and how a later run
// finds it: the old content kept under a name of its own (beside the file,
// where a reboot does not lose it, else in the temporary folder), naming the
// file it belongs to, locked while its writer lives; the file itself marked
// with where its copy is while it is written; and the temporaries of
// replacing writes, locked the same way.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <string>

#include "base/descriptor.h"

namespace prismalux {

// $TMPDIR, else /tmp.
std::string temporary_folder();

// A temporary of a replacing write is ".NAME" + this + six letters or digits.
inline constexpr const char* kTemporaryMark = ".prismalux-";
// ... and has this mode while it is written (private, and the sticky bit,
// which no file it becomes keeps): only such a file is ever taken for a
// stale temporary and removed.
inline constexpr mode_t kTemporaryMode = 01600;

// Six random letters or digits, for names nobody can guess.
std::string random_letters();

// The extended attribute a file carries while it is written in place: where
// the copy of its old content is (a name in the file's folder, or an
// absolute name).
inline constexpr const char* kKeptMark = "user.prismalux.kept";

// The name the old content of the file `base` is first kept under, in the
// file's folder (a long name is cut and told apart by a hash of it).
std::string kept_name_beside(const std::string& base);

// The old content of a file being written in place.
struct KeptCopy {
  Fd fd;              // the copy, open and locked
  int folder = -1;    // the folder it is in (the file's, or AT_FDCWD)
  std::string name;   // its name there
  std::string where;  // where it is, for messages
  off_t start = 0;    // where the old content begins in it
  off_t size = 0;     // how long the old content is
};

// Keeps the old content of the file open at `file` (named `base` in the
// folder `dir`, locked by the caller) and marks the file with where it is:
// beside the file, else in the temporary folder. Empty, or why no copy
// could be kept ("stopped" for a stop); nothing is left behind then.
std::string keep_old_content(int dir, const std::string& base, int file, KeptCopy& kept);

// Puts the kept content back into `file` (a write that failed). Empty, or why not.
std::string put_back(const KeptCopy& kept, int file);

// The file holds its new content, whole and on disk (or its old content
// again): its mark and the copy go.
void forget_kept(KeptCopy& kept, int file);

// What an earlier, interrupted write in place left of the file.
struct Earlier {
  enum Kind {
    Whole,  // nothing, or its old content was put back
    Busy,   // a live writer holds it
    Lost,   // it was left half-written and its old content is gone
    Failed  // its old content is kept but could not be put back
  } kind = Whole;
  std::string message;  // Lost, Failed: why
};

// Puts back the old content of an interrupted write in place of the file
// open at `file` (named `base` in the folder `dir`; the caller has locked
// it). Only a copy this user's program made for this very file (its device,
// inode and name) is ever put back; any other file under a kept name is left
// alone, and a FIFO there is never waited on.
Earlier restore_interrupted(int dir, const std::string& base, int file);

// Removes, once per folder in a process, this program's temporaries that
// no live writer holds (".NAME.prismalux-XXXXXX", mode kTemporaryMode,
// owned by this user). The folder `dir` is known by its device, inode and
// the name it was reached by, `folder` (a removed folder's inode may come
// back as a new folder's).
void remove_stale_temporaries(int dir, const std::string& folder);

// For a run that decides whether `path` is done: an interrupted write in
// place of it is undone first; one whose old content is gone is Lost (the
// file is not done).
Earlier recover_interrupted_write(const std::string& path);

}  // namespace prismalux
