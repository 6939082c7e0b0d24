// Decoding in a child process: what the child read comes back whole; a
// child that crashes or dies gives a refused file, never a crash here.
#include "fits/fits_isolation.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "support/files.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

FitsSpectrum everything(const std::string&) {
  FitsSpectrum r;
  r.table = SpectrumTable(300, 3);
  // Multiples of 0.5 are exact in a double, so the copy can be compared for equality: element 0 is
  // -7, element 15 is 0.5.
  for (Eigen::Index i = 0; i < r.table.size(); ++i) r.table.data()[i] = 0.5 * static_cast<double>(i) - 7;
  r.table(5, 2) = std::numeric_limits<double>::quiet_NaN();
  WavelengthScale s;
  s.kind = WavelengthScale::Kind::Log;
  s.cdelt = 0.25, s.crval = 4000, s.crpix = 3, s.to_angstrom = 10;
  r.scale = s;
  // The empty second note must keep its place, so the list cannot be passed on in a form that
  // drops empty entries.
  r.notes = {"HDU 3 has 20 samples, not 300: passed over", ""};
  r.cards = {"OBJECT  = 'Vega'", "DATE-OBS= '2026-12-16'"};
  r.contents = "contents", r.scale_note = "scale note", r.checksum_note = "checksum note";
  r.has_tables = true, r.falling_scale = true;
  return r;
}

// Ends the process that calls it, so it may only be run through read_in_child; the return is never
// reached in the ordinary course.
FitsSpectrum crashes(const std::string&) {
  ::raise(SIGSEGV);
  return {};
}

FitsSpectrum aborts(const std::string&) { std::abort(); }

FitsSpectrum refuses(const std::string& path) {
  FitsSpectrum r;
  r.error = "its data checksum does not match (the file is damaged)";
  // The flag depends on the path, which shows that the path reaches the reader in the child.
  r.damaged = path == "damaged";
  return r;
}

TEST(FitsIsolation, TheChildsResultComesBackWholeAndItsFailuresAreRefusals) {
  const FitsSpectrum a = everything(""), b = read_in_child("", everything);
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(b.table.rows(), 300);
  ASSERT_EQ(b.table.cols(), 3);
  // NaN is unequal to itself, so a missing sample counts as equal only where both tables have one.
  EXPECT_TRUE((b.table.array() == a.table.array() || (b.table.array().isNaN() && a.table.array().isNaN())).all());
  EXPECT_TRUE(std::isnan(b.table(5, 2)));
  ASSERT_TRUE(b.scale);
  EXPECT_EQ(b.scale->kind, WavelengthScale::Kind::Log);
  EXPECT_EQ(b.scale->cdelt, 0.25);
  EXPECT_EQ(b.scale->crval, 4000);
  EXPECT_EQ(b.scale->crpix, 3);
  EXPECT_EQ(b.scale->to_angstrom, 10);
  EXPECT_EQ(b.notes, a.notes);
  EXPECT_EQ(b.cards, a.cards);
  EXPECT_EQ(b.contents + b.scale_note + b.checksum_note, "contentsscale notechecksum note");
  EXPECT_TRUE(b.has_tables && b.falling_scale && !b.damaged);

  const FitsSpectrum damaged = read_in_child("damaged", refuses);
  EXPECT_EQ(damaged.error, "its data checksum does not match (the file is damaged)");
  EXPECT_TRUE(damaged.damaged);
  // A fault and an abort must look the same to the caller: one fixed error, no table and no scale.
  for (auto* read : {crashes, aborts}) {
    const FitsSpectrum r = read_in_child("", read);
    EXPECT_EQ(r.error, "its data cannot be decoded (the file is damaged)");
    EXPECT_EQ(r.table.size(), 0);
    EXPECT_FALSE(r.scale);
  }
}

// Readers that need `gib` GiB of memory.
template <int tenths>
FitsSpectrum needs(const std::string&) {
  // The size is a template argument because the reader is called with a path only. The product is
  // formed in size_t, where an int would overflow: 15 tenths are 1610612736 bytes.
  const size_t bytes = static_cast<size_t>(tenths) * (size_t{1} << 30) / 10;
  const std::unique_ptr<char[]> room(new char[bytes]);  // address space, not pages
  // Touches a single page, so the room is used at almost no cost in real memory.
  room[bytes / 2] = 1;
  return everything("");
}

FitsSpectrum waits_for_good(const std::string& pid_file) {
  // The temporary stream is closed at the end of this statement, so the pid is in the file before
  // the endless wait begins.
  std::ofstream(pid_file) << ::getpid();
  for (;;) ::pause();
}

// Running, not a zombie nobody reaps.
bool alive(pid_t pid) {
  const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the process name, which stands in parentheses and may hold some itself,
  // hence the search for the last one. With no such entry nothing is found and the process counts
  // as gone.
  const auto state = stat.rfind(')');
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z' && stat[state + 2] != 'X';
}

pid_t pid_in(const std::string& file) {
  // Waits up to 500 * 10 ms = 5 s for the child to write. If nothing comes the result is 0, which
  // callers must rule out before kill, where 0 means the whole process group.
  for (int k = 0; k < 500 && testing::slurp(file).empty(); ++k) ::usleep(10000);
  return static_cast<pid_t>(std::atoi(testing::slurp(file).c_str()));
}

// All decoding takes at most 3 GiB at once: a file that needs more than a
// first part of it is decoded with all of it, one that needs more is
// refused with its need; a stop or the end of the program ends the child.
TEST(FitsIsolation, OneBudgetAndOneSetOfStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory leaves the child without a memory limit";
#endif
  EXPECT_EQ(read_in_child("", needs<15>).error, "");
  EXPECT_EQ(read_in_child("", needs<40>).error,
            "decoding its data needs more than 3 GiB of memory, the most that decoding may take");
  // Two at once may not take 3 GiB each.
  std::vector<std::thread> both;
  std::string errors[2];
  // Together 5 GiB, more than the budget, yet both must succeed, so they cannot hold their memory
  // at the same time. Each thread writes its own element, read only after the joins.
  for (int k = 0; k < 2; ++k) both.emplace_back([&, k] { errors[k] = read_in_child("", needs<25>).error; });
  for (auto& t : both) t.join();
  EXPECT_EQ(errors[0] + errors[1], "");

  testing::TempDir dir;
  const std::string pid_file = dir.path("child.pid");
  // The delay gives the child time to start and write its pid before the stop comes.
  std::thread stop([] {
    ::usleep(300000);
    request_interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_in_child(pid_file, waits_for_good).error, "stopped while its data were decoded");
  stop.join();
  // The request holds for the whole process and would stop later reads too. It is cleared only
  // after the join, when it can no longer be set anew.
  clear_interrupt();
  // Of this second the delay takes 0.3, which leaves 0.7 for ending the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const pid_t stopped_child = pid_in(pid_file);
  ASSERT_GT(stopped_child, 0);
  EXPECT_FALSE(alive(stopped_child));

  // The program killed: its decoding child goes with it.
  ::unlink(pid_file.c_str());
  // The old pid file had to go first, or pid_in would at once return the child stopped above.
  const pid_t program = ::fork();
  if (program == 0) {
    read_in_child(pid_file, waits_for_good);
    ::_exit(0);
  }
  const pid_t child = pid_in(pid_file);
  ASSERT_GT(child, 0);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  // This child belongs to the killed process, so it cannot be waited for here; its state is polled
  // for up to 1 s.
  for (int k = 0; k < 100 && alive(child); ++k) ::usleep(10000);
  EXPECT_FALSE(alive(child));
  // Keeps a failed test from leaving a process that waits for ever.
  if (alive(child)) ::kill(child, SIGKILL);
}

TEST(FitsIsolation, PackedFilesAreKnownByTheirFirstBytes) {
  testing::TempDir dir;
  // 30 characters and 2850 blanks make 2880 bytes, one full FITS block.
  EXPECT_FALSE(packed(dir.write("plain.fits", "SIMPLE  =                    T" + std::string(2850, ' '))));
  EXPECT_FALSE(packed(dir.write("text.fits", "this is not FITS at all\n")));
  EXPECT_FALSE(packed(dir.write("empty.fits", "")));
  // A file that cannot be opened counts as not packed, like an empty one.
  EXPECT_FALSE(packed(dir.path("missing.fits")));
  // The opening bytes of gzip, compress, zip and bzip2; the name stays .fits, so only the content
  // can decide.
  for (const std::string start : {"\x1f\x8b\x08", "\x1f\x9d\x90", "PK\x03\x04", "BZh9"})
    EXPECT_TRUE(packed(dir.write("packed.fits", start + std::string(100, 'x')))) << start;
}

}  // namespace
}  // namespace prismalux
