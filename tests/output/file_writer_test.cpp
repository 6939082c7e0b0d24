// Writing files so that nothing is lost: what each kind of name gets, what
// is kept of an old file, and what is left after a failure or a stop.
#include "output/file_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/signals.h"
#include "output/kept_content.h"
#include "support/files.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::slurp;
using testing::TempDir;

void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

WriteStatus write_text(const std::string& path, const std::string& text) {
  return write_file_atomically(path, [&](const WriteBytes& w) {
    w(text);
    return std::string();
  });
}

// Entries of `folder` (hidden ones too).
size_t entries(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Runs `f` in a child as the user nobody (uid and gid 65534); its exit code
// says what it found. nullopt: the test does not run as root.
std::optional<int> as_nobody(const std::function<int()>& f) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(f());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(100);
}

TEST(FileWriter, WhatTheNameFinallyIsDecides) {
  TempDir dir;
  // A link under /dev to a regular file: the file is replaced, never appended to.
  const std::string target = dir.path("target.csv");
  put(target, "OLD");
  const std::string shm_link = "/dev/shm/prismalux-test-" + std::to_string(::getpid()) + ".csv";
  ASSERT_EQ(::symlink(target.c_str(), shm_link.c_str()), 0);
  EXPECT_TRUE(write_text(shm_link, "new\n").ok());
  EXPECT_TRUE(write_text(shm_link, "new\n").ok());
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_TRUE(std::filesystem::is_symlink(shm_link));
  ::unlink(shm_link.c_str());

  // /dev/../ is an ordinary path.
  const std::string via_dev = "/dev/.." + dir.path("plain.csv");
  EXPECT_TRUE(write_text(via_dev, "a\n").ok());
  EXPECT_TRUE(write_text(via_dev, "b\n").ok());
  EXPECT_EQ(slurp(dir.path("plain.csv")), "b\n");

  // One of the program's own descriptors: written through, after what it holds.
  const std::string log = dir.path("log.txt");
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "OLD\n", 4), 4);
  EXPECT_TRUE(write_text("/proc/self/fd/" + std::to_string(fd), "new\n").ok());
  ::close(fd);
  EXPECT_EQ(slurp(log), "OLD\nnew\n");

  // A write-protected file is refused, also for root.
  put(dir.path("ro.csv"), "OLD", 0444);
  EXPECT_EQ(write_text(dir.path("ro.csv"), "new\n").message, "Permission denied");
  EXPECT_EQ(slurp(dir.path("ro.csv")), "OLD");

  // A name a little under PATH_MAX: the temporary name is relative to its folder.
  std::string deep = dir.path("");
  while (deep.size() < 3900) {
    deep += std::string(200, 'd') + "/";
    std::filesystem::create_directory(deep);
  }
  const std::string long_path = deep + std::string(4090 - deep.size(), 'f');
  ASSERT_LT(long_path.size(), size_t{PATH_MAX});
  put(long_path, "OLD");
  EXPECT_TRUE(write_text(long_path, "new\n").ok()) << write_text(long_path, "new\n").message;
  EXPECT_EQ(slurp(long_path), "new\n");
}

TEST(FileWriter, KeepsWhatAReplacementWouldLose) {
  TempDir dir;
  // Two names of one file: both see the new content.
  const std::string a = dir.path("a.csv"), b = dir.path("b.csv");
  put(a, "OLD");
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  ASSERT_TRUE(write_text(a, "new\n").ok());
  EXPECT_EQ(slurp(b), "new\n");

  // Extended attributes (an ACL is one) stay with the file.
  const std::string tagged = dir.path("tagged.csv");
  put(tagged, "OLD");
  if (::setxattr(tagged.c_str(), "user.origin", "lamp", 4, 0) == 0) {
    ASSERT_TRUE(write_text(tagged, "new\n").ok());
    char value[16] = {};
    EXPECT_EQ(::getxattr(tagged.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "lamp");
    EXPECT_EQ(slurp(tagged), "new\n");
  }

  // A group-writable file of root's, saved by a member of its group: owner
  // and group stay. In a sticky folder, a writable file of someone else's is
  // written in place.
  const std::string shared = dir.path("shared");
  std::filesystem::create_directory(shared);
  ::chmod(dir.path("").c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const std::string group_file = shared + "/group.csv";
  put(group_file, "OLD", 0664);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chown(group_file.c_str(), 0, 65534), 0);
  EXPECT_EQ(as_nobody([&] { return write_text(group_file, "new\n").ok() ? 0 : 1; }), 0);
  struct stat st {};
  ASSERT_EQ(::stat(group_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(slurp(group_file), "new\n");
}

TEST(FileWriter, LinksInSharedFoldersFollowedOnlyAsTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir dir;
  ::chmod(dir.path("").c_str(), 0755);
  const std::string shared = dir.path("shared"), victim = dir.path("victim.csv");
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  put(victim, "VICTIM");
  const std::string planted = shared + "/out.csv";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  const WriteStatus refused = write_text(planted, "new\n");
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.message.starts_with("Permission denied")) << refused.message;
  EXPECT_EQ(slurp(victim), "VICTIM");
  // Root's own link there is followed.
  ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
  EXPECT_TRUE(write_text(planted, "new\n").ok());
  EXPECT_EQ(slurp(victim), "new\n");

  // Another user's link anywhere in the name: a folder of theirs that is a
  // link to one of the victim's folders, reached directly or through a
  // link of the victim's own.
  const std::string own = dir.path("own");
  std::filesystem::create_directory(own);
  put(own + "/lamp.cal", "VICTIM");
  ASSERT_EQ(::symlink(own.c_str(), (shared + "/outdir").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/outdir").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink((shared + "/outdir").c_str(), dir.path("mine").c_str()), 0);
  for (const std::string& name : {shared + "/outdir/lamp.cal", shared + "/./outdir/../outdir/lamp.cal",
                                  dir.path("mine/lamp.cal"), shared + "/outdir/new.cal"}) {
    const WriteStatus status = write_text(name, "new\n");
    EXPECT_TRUE(status.message.starts_with("Permission denied (a link in a shared folder")) << name << status.message;
  }
  EXPECT_EQ(slurp(own + "/lamp.cal"), "VICTIM");
  EXPECT_FALSE(std::filesystem::exists(own + "/new.cal"));
}

TEST(FileWriter, AFullDiskLeavesTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const std::string disk = dir.path("disk");
  std::filesystem::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string old_file = disk + "/old.csv", other_name = disk + "/other.csv";
  const std::string old_content(20000, 'o');
  put(old_file, old_content);
  ASSERT_EQ(::link(old_file.c_str(), other_name.c_str()), 0);  // written in place
  put(disk + "/filler", std::string(200000, 'f'));
  const std::string big(400000, 'n');
  for (const std::string& name : {old_file, disk + "/new.csv"}) {
    const WriteStatus full = write_text(name, big);
    EXPECT_FALSE(full.ok()) << name;
    EXPECT_TRUE(full.message.starts_with("No space left on device")) << full.message;
  }
  EXPECT_EQ(slurp(old_file), old_content);
  EXPECT_EQ(slurp(other_name), old_content);
  EXPECT_EQ(entries(disk), 3u);  // no temporary file left
  ::umount(disk.c_str());
}

// Ctrl-C (in the program) and SIGTERM or SIGHUP (the program then ends by
// the signal): the old file as it was, no temporary left, replaced or
// written in place alike.
TEST(FileWriter, AStoppedWriteChangesNothing) {
  TempDir dir;
  const std::string file = dir.path("spectrum.csv"), other = dir.path("other.csv");
  put(file, "OLD");
  for (const bool in_place : {false, true}) {
    if (in_place) {
      ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    }
    const WriteStatus stopped = write_file_atomically(file, [](const WriteBytes& w) {
      w("half");
      request_interrupt();  // Ctrl-C while the data are written
      w("the rest");
      return std::string();
    });
    clear_interrupt();
    EXPECT_EQ(stopped.kind, WriteStatus::Stopped) << stopped.message;
    EXPECT_EQ(slurp(file), "OLD");
    EXPECT_EQ(entries(dir.path("")), in_place ? 2u : 1u);

    for (const int sig : {SIGTERM, SIGHUP}) {
      const pid_t child = ::fork();
      if (child == 0) {
        {
          TerminationGuard guard;
          write_file_atomically(file, [](const WriteBytes& w) {
            for (int k = 0; k < 200; ++k) {
              w(std::string(4096, 'n'));
              ::usleep(10000);
            }
            return std::string();
          });
        }
        ::_exit(0);  // not reached: the guard ends the program by the signal
      }
      ::usleep(300000);
      ::kill(child, sig);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(slurp(file), "OLD");
      EXPECT_EQ(entries(dir.path("")), in_place ? 2u : 1u);
    }
  }
}

// A write in place killed after its old content was kept and `written` was
// written over the start of `file`. The kept copy's name ("" when the
// copy could not be kept).
std::string killed_in_place(const std::string& file, const std::string& written) {
  const std::string folder = file.substr(0, file.rfind('/') + 1), base = file.substr(file.rfind('/') + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const int fd = ::open(file.c_str(), O_RDWR);
  KeptCopy kept;
  const std::string why = keep_old_content(dir, base, fd, kept);
  if (why.empty()) {
    EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  }
  ::close(fd), ::close(dir);
  return why.empty() ? kept.where : "";
}

// A write in place that was killed leaves the old content kept beside the
// file, naming the file; the next run puts it back before anything else,
// into that file only. A file being written in place by a live run is
// refused, not written twice at once; temporaries that no live writer
// holds are removed.
TEST(FileWriter, KilledAndConcurrentWritesInPlace) {
  TempDir dir;
  const std::string file = dir.path("out.csv"), kept = dir.path(".out.csv.prismalux-old");
  const std::string old = "OLD CONTENT, ALL OF IT";
  put(file, old);
  ASSERT_EQ(::link(file.c_str(), dir.path("other.csv").c_str()), 0);  // written in place

  // Killed after the copy was kept and part of the new content written;
  // found by the file's mark, or (a file system without extended
  // attributes) by its name.
  for (const bool marked : {true, false}) {
    ASSERT_EQ(killed_in_place(file, "NEW HALF"), kept);
    if (!marked) ::removexattr(file.c_str(), kKeptMark);
    EXPECT_EQ(slurp(file), "NEW HALF" + old.substr(8));
    EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Whole);
    EXPECT_EQ(slurp(file), old);
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(::getxattr(file.c_str(), kKeptMark, nullptr, 0), -1);
  }
  // Killed while the copy was being kept: the file was not touched yet.
  ASSERT_EQ(killed_in_place(file, ""), kept);
  ::chmod(kept.c_str(), 0600);
  EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Whole);
  EXPECT_EQ(slurp(file), old);
  EXPECT_FALSE(std::filesystem::exists(kept));
  // The next write does the same by itself.
  killed_in_place(file, "NEW HALF");
  ASSERT_TRUE(write_text(file, "NEWER").ok());
  EXPECT_EQ(slurp(file), "NEWER");
  EXPECT_EQ(slurp(dir.path("other.csv")), "NEWER");
  EXPECT_FALSE(std::filesystem::exists(kept));
  // Its copy gone (a reboot emptied the folder it was in): the file is
  // known to be half-written, and the next write makes it whole.
  killed_in_place(file, "NEW HALF");
  ::unlink(kept.c_str());
  const Earlier lost = recover_interrupted_write(file);
  EXPECT_EQ(lost.kind, Earlier::Lost);
  EXPECT_NE(lost.message.find(kept), std::string::npos) << lost.message;
  EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Lost);
  ASSERT_TRUE(write_text(file, "NEWER").ok());
  EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Whole);
  EXPECT_EQ(slurp(file), "NEWER");
  // A live writer holds the file, or its kept copy: refused, nothing changed.
  for (const std::string& held : {file, kept}) {
    if (held == kept) {
      ASSERT_EQ(killed_in_place(file, "NEWER"), kept);
    }
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const WriteStatus busy = write_text(file, "SECOND RUN");
    EXPECT_EQ(busy.kind, WriteStatus::Busy) << busy.message;
    EXPECT_EQ(busy.message, "being written by another run");
    EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Busy);
    EXPECT_EQ(slurp(file), "NEWER");
    ::close(fd);
  }
  ::unlink(kept.c_str());

  // Temporaries: a stale one of this program goes; one a live writer holds,
  // and files that only look alike (the user's own, private or not, or a
  // folder), stay.
  TempDir night;
  put(night.path(".a.csv.prismalux-Ab12Cd"), std::string(1000, 'x'), kTemporaryMode);
  put(night.path(".b.csv.prismalux-Zz99Yy"), "live", kTemporaryMode);
  put(night.path(".todo.prismalux-2024ab"), "a user's own file", 0600);
  put(night.path(".diary.prismalux-backup"), "a user's own file", 0600);
  put(night.path(".c.csv.prismalux-Qq11Ww"), "someone's", 0644);
  put(night.path(".netrc.backup"), "a user's own file", 0600);
  std::filesystem::create_directory(night.path(".d.csv.prismalux-Rr22Tt"));
  const int live = ::open(night.path(".b.csv.prismalux-Zz99Yy").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(write_text(night.path("e.csv"), "E").ok());
  EXPECT_FALSE(std::filesystem::exists(night.path(".a.csv.prismalux-Ab12Cd")));
  for (const char* stays :
       {".b.csv.prismalux-Zz99Yy", ".c.csv.prismalux-Qq11Ww", ".d.csv.prismalux-Rr22Tt", ".netrc.backup",
        ".todo.prismalux-2024ab", ".diary.prismalux-backup", "e.csv"})
    EXPECT_TRUE(std::filesystem::exists(night.path(stays))) << stays;
  ::close(live);
}

// What holds a kept name without being this program's copy for that file
// is no kept copy: never waited on, never reported as damage, never put
// back into another file; a kept copy in the temporary folder is found
// from the file whatever the next run's temporary folder is.
TEST(FileWriter, KeptCopiesBelongToTheirFileOnly) {
  TempDir dir;
  const std::string file = dir.path("out.csv"), kept = dir.path(".out.csv.prismalux-old");
  put(file, "OLD");
  ASSERT_EQ(::link(file.c_str(), dir.path("other.csv").c_str()), 0);  // written in place
  const struct {
    const char* what;
    std::function<void()> plant;
  } planted[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0); }},
      {"a link to itself", [&] { ASSERT_EQ(::symlink(kept.c_str(), kept.c_str()), 0); }},
      {"a link to the file", [&] { ASSERT_EQ(::symlink(file.c_str(), kept.c_str()), 0); }},
      {"a user's file", [&] { put(kept, "a user's own notes", 0600); }},
      {"a whole-looking copy", [&] { put(kept, "prismalux kept copy\n1 2 7\nout.csv\nSTOLEN", 0700); }},
  };
  for (const auto& p : planted) {
    p.plant();
    EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Whole) << p.what;
    EXPECT_EQ(slurp(file), "OLD") << p.what;
    // A write in place keeps its copy under another name, and a kill then
    // is undone as well.
    const std::string elsewhere = killed_in_place(file, "NEW");
    EXPECT_NE(elsewhere, kept) << p.what;
    EXPECT_NE(elsewhere, "") << p.what;
    EXPECT_EQ(slurp(file), "NEW") << p.what;
    EXPECT_EQ(recover_interrupted_write(file).kind, Earlier::Whole) << p.what;
    EXPECT_EQ(slurp(file), "OLD") << p.what;
    ASSERT_TRUE(write_text(file, "OLD").ok()) << p.what;
    EXPECT_TRUE(std::filesystem::is_symlink(kept) || std::filesystem::exists(kept)) << p.what;
    ::unlink(kept.c_str());
  }

  // Two names alike in their first 240 bytes: each has its own kept copy.
  const std::string stem(240, 'n');
  const std::string first = dir.path(stem + "-first.csv"), second = dir.path(stem + "-second.csv");
  put(first, "FIRST, OLD");
  put(second, "SECOND, OLD");
  const std::string first_kept = killed_in_place(first, "FIRST, NEW");
  ASSERT_NE(first_kept, "");
  EXPECT_NE(first_kept, kept_name_beside(second.substr(second.rfind('/') + 1)));
  EXPECT_EQ(recover_interrupted_write(second).kind, Earlier::Whole);
  EXPECT_EQ(slurp(second), "SECOND, OLD");
  EXPECT_EQ(recover_interrupted_write(first).kind, Earlier::Whole);
  EXPECT_EQ(slurp(first), "FIRST, OLD");

  // Kept in the temporary folder (no room beside the file), and found from
  // the file by the next run with another temporary folder.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string locked = dir.path("locked"), tmp_a = dir.path("tmp-a"), tmp_b = dir.path("tmp-b");
  for (const std::string& d : {locked, tmp_a, tmp_b}) std::filesystem::create_directory(d);
  ::chmod(dir.path("").c_str(), 0755);
  ::chmod(tmp_a.c_str(), 01777), ::chmod(tmp_b.c_str(), 01777);
  const std::string theirs = locked + "/spectrum.csv";
  put(theirs, "OLD SPECTRUM", 0666);
  const auto run = [&](const std::string& tmp, const std::function<int()>& f) {
    return as_nobody([&] { return ::setenv("TMPDIR", tmp.c_str(), 1) == 0 ? f() : 98; });
  };
  EXPECT_EQ(run(tmp_a, [&] { return killed_in_place(theirs, "NEW").starts_with(tmp_a + "/prismalux-old-") ? 0 : 1; }), 0);
  EXPECT_EQ(slurp(theirs), "NEW SPECTRUM");
  EXPECT_EQ(run(tmp_b, [&] { return recover_interrupted_write(theirs).kind == Earlier::Whole ? 0 : 1; }), 0);
  EXPECT_EQ(slurp(theirs), "OLD SPECTRUM");
  EXPECT_EQ(entries(tmp_a), 0u);
  // The copy gone with the temporary folder: half-written, whatever folder
  // the next run has, and written whole by the next write.
  EXPECT_EQ(run(tmp_a, [&] { return killed_in_place(theirs, "NEW").empty() ? 1 : 0; }), 0);
  std::filesystem::remove_all(tmp_a);
  EXPECT_EQ(run(tmp_b, [&] { return recover_interrupted_write(theirs).kind == Earlier::Lost ? 0 : 1; }), 0);
  EXPECT_EQ(run(tmp_b, [&] { return write_text(theirs, "WHOLE").ok() ? 0 : 1; }), 0);
  EXPECT_EQ(slurp(theirs), "WHOLE");
  EXPECT_EQ(run(tmp_b, [&] { return recover_interrupted_write(theirs).kind == Earlier::Whole ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace prismalux
