// "save spectrum": the dialogue, the CSV/text/FITS files, and failures.
#include "dialogue/save.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "fits/fits_library.h"
#include "dialogue/load.h"
#include "input/spectrum_file.h"
#include "input/text_reader.h"
#include "output/file_writer.h"
#include "output/fits_writer.h"
#include "support/fits_cards.h"
#include "support/files.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::cards;
using testing::slurp;
using testing::table;
using testing::Harness;
using testing::TempDir;





// Gives each test its own folder and dialogue harness. calibrated() has to run before ws is copied
// into another harness: the copies carry the spectrum, while answers and output stay separate per
// harness.
struct Save : ::testing::Test {
  TempDir dir;
  Harness h;
  void calibrated(int channels, Eigen::Index rows = 25) {
    // The proposed file name is built from this one: run7.txt gives run7-spectrum.csv in the same
    // folder. run7.txt itself need not exist.
    h.s.ws.name = dir.path("run7.txt");
    h.s.ws.dat = table(rows, channels);
    h.s.ws.dat0 = table(rows, channels, 0, 1);
    h.s.ws.res = 2;
  }
};

TEST_F(Save, ProposedNameTypedNameAndOtherAnswers) {
  calibrated(1);
  h.input("c\ny\n");
  save(h.s);
  const std::string csv = dir.path("run7-spectrum.csv");
  EXPECT_EQ(h.output(), "Save to file: csv (c) / text (t) / fits (f) Save to file \"" + csv + "\"? (y/n) Saved\n");
  EXPECT_EQ(slurp(csv).substr(0, 46), "Wavelength(A),Intensity\n400.000000,100.000000\n");

  // Anything but "y" asks for a name, used as typed (trimmed, no extension).
  Harness typed("t\nY\n  " + dir.path("out") + "  \n");
  typed.s.ws = h.s.ws;
  save(typed.s);
  EXPECT_TRUE(typed.output().ends_with("? (y/n) Save to file: Saved\n"));
  EXPECT_EQ(slurp(dir.path("out")).substr(0, 31), "# Wavelength (A)     Intensity\n");

  // Each of these ends without a file: an empty name, an empty answer followed by a blank name,
  // and formats other than the lower-case c, t and f.
  for (const char* answers : {"c\nn\n\n", "t\n\n   \n", "C\n", "\n", "x\n"}) {
    Harness other(answers);
    other.s.ws = h.s.ws;
    // A name of its own, because run7-spectrum.csv already exists from the first save and would
    // hide a wrongly written file.
    other.s.ws.name = dir.path("other.txt");
    save(other.s);
    EXPECT_EQ(other.output().find("Saved"), std::string::npos) << answers;
    EXPECT_FALSE(std::filesystem::exists(dir.path("other-spectrum.csv")));
    EXPECT_EQ(other.s.ws.dat, h.s.ws.dat);
  }

  Harness before("c\ny\n");
  save(before.s);
  EXPECT_EQ(before.output(), "Calibrate spectrum!\n");
}

TEST_F(Save, ExistingFileReplacedAndFailuresReported) {
  calibrated(2);
  const std::string csv = dir.path("run7-spectrum.csv");
  dir.write("run7-spectrum.csv", "old");
  ::chmod(csv.c_str(), 0640);
  h.input("c\ny\n");
  save(h.s);
  EXPECT_EQ(slurp(csv).substr(0, 13), "Wavelength(A)");
  struct stat st {};
  ::stat(csv.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its permissions

  std::filesystem::create_directory(dir.path("folder"));
  const struct {
    std::string name, reason;
  } failures[] = {
      {dir.path("missing/x.csv"), "No such file or directory"},
      {dir.path("folder"), "Is a directory"},
  };
  for (const auto& f : failures) {
    Harness fail("c\nn\n" + f.name + "\n");
    fail.s.ws = h.s.ws;
    save(fail.s);
    EXPECT_TRUE(fail.output().ends_with("Save to file: Cannot write \"" + f.name + "\": " + f.reason + "\n"))
        << fail.output();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("folder")));

  // A write that fails half-way leaves the old file as it was, and no
  // temporary file behind.
  const WriteStatus error = write_file_atomically(csv, [](const WriteBytes& w) {
    // A non-empty string returned by the callback means failure. Bytes are handed over first, so
    // the error arrives when part of the content has already been passed on.
    w("half a file");
    return std::string("disk full");
  });
  EXPECT_EQ(error.message, "disk full");
  EXPECT_EQ(slurp(csv).substr(0, 13), "Wavelength(A)");
  size_t files = 0;
  // Directories are not counted, so "folder" does not matter; the one regular file is
  // run7-spectrum.csv, and a leftover temporary file would make two.
  for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Runs `f` as an ordinary user (nobody) when the test runs as root, so that
// permissions count; its printed output comes back. Empty optional: not
// possible here.
std::optional<std::string> as_user(const std::function<std::string()>& f) {
  // Permission bits do not bind root, so the work is done in a child process that gives up root
  // for good; the parent keeps it for the rest of the test. Failed expectations in the child would
  // be lost with it, so f returns its text and the caller checks that.
  if (::geteuid() != 0) return f();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group has to change first: once the user is no longer root, setgid would be refused.
    // Exit code 3 reaches the caller as an empty optional. _exit leaves without running the test
    // program's own exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string out = f();
    const ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until the child's end of the pipe is closed, which works because the parent has closed
  // its own write end. The reading comes before waitpid: a child with more output than the pipe
  // holds would block in write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST_F(Save, NeverHarmsWhatTheNamePointsAt) {
  calibrated(1);
  // The FITS library is loaded here: an ordinary user may not be allowed
  // into the build folder to load it.
  std::string unavailable;
  ASSERT_NE(fits_library(unavailable).write, nullptr) << unavailable;
  ::chmod(dir.path("").c_str(), 0777);
  const std::string other = dir.path("elsewhere");
  std::filesystem::create_directory(other);
  ::chmod(other.c_str(), 0777);
  const std::string locked = dir.path("locked");  // a folder nobody may add files to
  std::filesystem::create_directory(locked);
  // 251 + 4 = 255 characters, the usual limit for one file name. A temporary name made by
  // lengthening it would not fit, yet the save has to succeed.
  const std::string long_name = dir.path(std::string(251, 'n') + ".csv");
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

  // Files made by root are handed to user 65534, the one as_user switches to, so that the mode's
  // owner bits apply. An ASSERT that fails in here leaves only the lambda, not the test.
  const auto file = [&](const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
  };
  const auto link = [&](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
    if (::geteuid() == 0) {
      // lchown changes the link itself; chown would follow it, and fail for dangling.csv, whose
      // target does not exist.
      ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    }
  };
  file(dir.path("readonly.csv"), "old", 0444);
  file(other + "/target.csv", "old", 0644);
  link(other + "/target.csv", dir.path("link.csv"));
  // A relative target counts from the link's own folder, not from the working directory, so the
  // save has to resolve it there.
  link("elsewhere/target.fits", dir.path("relative.fits"));
  file(other + "/target.fits", "old", 0644);
  link(other + "/absent.csv", dir.path("dangling.csv"));
  file(locked + "/inside.csv", "old", 0644);
  file(locked + "/inside.fits", "old", 0644);
  ::chmod(locked.c_str(), 0555);

  // readonly.csv lies in a writable folder, so replacing it by a rename would work; the file's own
  // mode has to be what refuses. In the locked folder it is the reverse: no new file can be made
  // next to inside.csv, so it has to be written in place. dangling.csv gets its target created and
  // stays a link.
  const struct {
    std::string typed, format;
    std::string result;    // last line printed
    std::string changed;   // file whose content is now the new one; empty: none
    std::string symlink;   // must still be a symbolic link
  } cases[] = {
      {dir.path("readonly.csv"), "c", "Cannot write \"" + dir.path("readonly.csv") + "\": Permission denied", "", ""},
      {dir.path("link.csv"), "c", "Saved", other + "/target.csv", dir.path("link.csv")},
      {dir.path("relative.fits"), "f", "Saved", other + "/target.fits", dir.path("relative.fits")},
      {dir.path("dangling.csv"), "c", "Saved", other + "/absent.csv", dir.path("dangling.csv")},
      {locked + "/inside.csv", "c", "Saved", locked + "/inside.csv", ""},
      {locked + "/inside.fits", "f", "Saved", locked + "/inside.fits", ""},
      {locked + "/new.csv", "c", "Cannot write \"" + locked + "/new.csv\": Permission denied", "", ""},
      {long_name, "t", "Saved", long_name, ""},
      {"/dev/null", "c", "Saved", "", ""},
      {"/dev/null", "f", "Saved", "", ""},
  };
  for (const auto& c : cases) {
    const auto out = as_user([&] {
      Harness s(c.format + "\nn\n" + c.typed + "\n");
      s.s.ws = h.s.ws;
      save(s.s);
      return s.output();
    });
    if (!out) GTEST_SKIP() << "cannot run as an ordinary user here";
    EXPECT_TRUE(out->ends_with(c.result + "\n")) << c.typed << ": " << *out;
    if (!c.changed.empty()) {
      const std::string now = slurp(c.changed);
      EXPECT_TRUE(now.starts_with(c.format == "f" ? "SIMPLE" : c.format == "c" ? "Wavelength(A)" : "# Wave"))
          << c.typed << ": " << now.substr(0, 20);
    }
    if (!c.symlink.empty()) {
      EXPECT_TRUE(std::filesystem::is_symlink(c.symlink)) << c.typed;
    }
  }
  EXPECT_EQ(slurp(dir.path("readonly.csv")), "old");
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // Nothing but the files themselves in the folders: no temporary files left.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(locked)) entries += e.path().filename().string()[0] != '.';
  EXPECT_EQ(entries, 2u);
  ::chmod(locked.c_str(), 0755);

  // A FIFO is written into, not replaced.
  for (const char* format : {"c", "f"}) {
    // The reading end is opened first, and without blocking, since a plain open would wait for a
    // writer. With it in place the save can open the FIFO and write at once.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Harness s(std::string(format) + "\nn\n" + fifo + "\n");
    s.s.ws = h.s.ws;
    save(s.s);
    EXPECT_TRUE(s.output().ends_with("Saved\n")) << s.output();
    char buf[65536];
    // The save has finished by now, so its whole output had to fit in the pipe's buffer; 25 rows
    // do.
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, 6), format[0] == 'c' ? "Wavele" : "SIMPLE");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  }
}

TEST_F(Save, NeverOverTheSpectrumsOwnFile) {
  calibrated(1);
  const std::string raw = dir.write("run7.txt", "raw pixels\n");
  h.s.ws.source = raw;
  ASSERT_EQ(::symlink(raw.c_str(), dir.path("alias.txt").c_str()), 0);
  // Three spellings of one file: its path, a symbolic link to it and a path with "./". Comparing
  // the typed text with ws.source would catch only the first.
  for (const std::string& typed : {raw, dir.path("alias.txt"), dir.path("./run7.txt")}) {
    for (const char* format : {"c", "f"}) {
      Harness s(std::string(format) + "\nn\n" + typed + "\n");
      s.s.ws = h.s.ws;
      save(s.s);
      EXPECT_TRUE(s.output().ends_with("Save to file: Cannot write \"" + typed +
                                       "\": it is the file the spectrum was loaded from (\"" + raw +
                                       "\"); its raw data would be lost. Save under another name.\n"))
          << s.output();
    }
  }
  EXPECT_EQ(slurp(raw), "raw pixels\n");
}









TEST_F(Save, FitsKeepsTheObservationsKeywords) {
  const std::string source = dir.path("vega.fits");
  {
    fitsfile* f = nullptr;
    int status = 0;
    // The first header carries no data; the spectrum follows in an extension. cfitsio calls do
    // nothing once status holds an error, so the single check at the end covers them all.
    fits_create_diskfile(&f, source.c_str(), &status);
    fits_create_img(f, 8, 0, nullptr, &status);
    const auto text = [&](const char* k, const char* v, const char* comment) {
      fits_write_key(f, TSTRING, k, const_cast<char*>(v), comment, &status);
    };
    double exptime = 120.5, ra = 279.2347, dec = 38.7837;
    text("OBJECT", "Vega", "target");
    text("TELESCOP", "C11", nullptr);
    text("DATE-OBS", "2026-08-01T22:10:00", "start of exposure");
    text("DATE", "2026-08-02", "file written");
    fits_write_key(f, TDOUBLE, "EXPTIME", &exptime, "s", &status);
    fits_write_key(f, TDOUBLE, "RA", &ra, nullptr, &status);
    fits_write_key(f, TDOUBLE, "DEC", &dec, nullptr, &status);
    fits_write_history(f, "dark subtracted", &status);
    long n[1] = {200};
    // From here on the keywords go into the extension. Its OBJECT is to win over the first
    // header's, and its scale puts pixel 1 at 4000 A and pixel 200 at 4000 + 2 * 199 = 4398 A.
    fits_create_img(f, FLOAT_IMG, 1, n, &status);
    text("BUNIT", "erg/cm2/s/A", nullptr);
    text("OBJECT", "Vega (alpha Lyr)", "target");
    text("CTYPE1", "WAVE", nullptr);
    double cdelt = 2, crval = 4000, crpix = 1, datamax = 5;
    fits_write_key(f, TDOUBLE, "CDELT1", &cdelt, nullptr, &status);
    fits_write_key(f, TDOUBLE, "CRVAL1", &crval, nullptr, &status);
    fits_write_key(f, TDOUBLE, "CRPIX1", &crpix, nullptr, &status);
    fits_write_key(f, TDOUBLE, "DATAMAX", &datamax, nullptr, &status);
    std::vector<float> v(200, 1.5f);
    fits_write_img(f, TFLOAT, 1, 200, v.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  Harness s("y\n");
  ASSERT_TRUE(try_load(s.s, source));
  s.s.ws.name = source;
  s.input("f\ny\n");
  save(s.s);
  const std::string file = dir.path("vega-spectrum.fits");
  const auto h = cards(file, 1);
  const auto at = std::find_if(h.begin(), h.end(), [](const auto& l) { return l.rfind("EXTNAME", 0) == 0; });
  ASSERT_NE(at, h.end());
  std::vector<std::string> keys;
  for (auto it = at + 1; it != h.end(); ++it) keys.push_back(it->substr(0, 8));
  // What follows EXTNAME has to be this list, in this order: the first header's cards, then the
  // extension's, then the history line of the save. DATE and DATAMAX describe the old file and its
  // data and are absent, as is the first OBJECT.
  const std::vector<std::string> expected = {"TELESCOP", "DATE-OBS", "EXPTIME ", "RA      ", "DEC     ",
                                             "HISTORY ", "BUNIT   ", "OBJECT  ", "HISTORY "};
  EXPECT_EQ(keys, expected);
  const auto card = [&](const std::string& key) {
    return *std::find_if(at, h.end(), [&](const auto& l) { return l.rfind(key, 0) == 0; });
  };
  EXPECT_NE(card("OBJECT").find("'Vega (alpha Lyr)'"), std::string::npos);
  EXPECT_EQ(h.back(), "HISTORY prismaLux: wavelengths from the linear scale of vega.fits");
  EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const auto& l) { return l.rfind("CDELT1", 0) == 0; }), 1);
  const std::string report = dir.path("verify.txt");
  ASSERT_EQ(std::system(("fitsverify " + file + " > " + report + " 2>&1").c_str()), 0);
  EXPECT_NE(slurp(report).find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
      << slurp(report);
}

// A FITS file of one 1-D image of 200 floats (all 1.5) whose header holds
// `cards` after the mandatory ones, written byte by byte.
std::string raw_fits(const std::vector<std::string>& cards) {
  std::string header;
  // Each card is filled with spaces to 80 characters. A longer one would make 80 - c.size() wrap
  // round to a huge count, so cards must not exceed 80.
  for (const std::string& c : std::vector<std::string>{"SIMPLE  =                    T", "BITPIX  =                  -32",
                                                        "NAXIS   =                    1", "NAXIS1  =                  200"})
    header += c + std::string(80 - c.size(), ' ');
  for (const std::string& c : cards) header += c + std::string(80 - c.size(), ' ');
  header += "END" + std::string(77, ' ');
  // Rounds up to whole FITS blocks of 2880 bytes: 18 cards make 1440 bytes, and (1440 + 2879) /
  // 2880 * 2880 gives 2880.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  std::string data;
  // The length 4 is given because the text contains zero bytes, at which a plain C string would
  // end. 200 values take 800 bytes, filled up with zeros to one block.
  for (int i = 0; i < 200; ++i) data += std::string("\x3f\xc0\x00\x00", 4);
  data.resize(2880, '\0');
  return header + data;
}

TEST_F(Save, FitsCarriesOnlyValidCardsWholeLongStringsAndFullNames) {
  const std::string source = dir.write(
      "archive.fits", raw_fits({"HIERARCH ESO DET CHIP1 NAME = 'left'", "HIERARCH ESO DET CHIP2 NAME = 'right'",
                                "OBJECT  = 'Vega, observed through thin clouds near the end of the night with &'",
                                "CONTINUE  'eleven inch telescope'", "OBSERVER= 'plain'", "CONTINUE  'orphan part'",
                                "DATE.OBS= '2026-08-01'", "BAD KEY =                    1", "lowkey  =                    1",
                                "GROUPS  =                    T", "EQUINOX = 'B1950.0'", "EPOCH   =               1950.0",
                                "EXPTIME =                120.5"}));
  Harness s;
  ASSERT_TRUE(try_load(s.s, source)) << s.output();
  // save refuses a workspace without a calibrated table, so the raw table is used as one.
  s.s.ws.dat = s.s.ws.dat0;
  s.s.ws.name = source;
  s.input("f\ny\n");
  save(s.s);
  ASSERT_TRUE(s.output().ends_with("Saved\n")) << s.output();
  const std::string file = dir.path("archive-spectrum.fits");
  const auto h = cards(file, 1);
  std::string all;
  for (const auto& c : h) all += c + "\n";
  for (const char* wanted : {"HIERARCH ESO DET CHIP1 NAME = 'left'", "HIERARCH ESO DET CHIP2 NAME = 'right'",
                             "CONTINUE  'eleven inch telescope'", "OBSERVER= 'plain'", "EQUINOX =", "RADESYS = 'FK4'",
                             "LONGSTRN= 'OGIP 1.0'", "EXPTIME =                120.5"})
    EXPECT_NE(all.find(wanted), std::string::npos) << wanted << "\n" << all;
  // The CONTINUE after OBSERVER is an orphan because 'plain' does not end in &; the one after
  // OBJECT belongs to a long string and is kept. The B1950.0 text is turned into a number.
  for (const char* unwanted : {"orphan", "DATE.OBS", "BAD KEY", "lowkey", "GROUPS", "EPOCH", "'B1950.0'"})
    EXPECT_EQ(all.find(unwanted), std::string::npos) << unwanted << "\n" << all;
  const auto equinox = std::find_if(h.begin(), h.end(), [](const auto& l) { return l.rfind("EQUINOX", 0) == 0; });
  ASSERT_NE(equinox, h.end());
  // 1950.0 also occurs in the text 'B1950.0', so this proves a number only together with the list
  // above, which rules that text out.
  EXPECT_NE(equinox->find("1950.0"), std::string::npos) << *equinox;
  const std::string report = dir.path("verify.txt");
  ASSERT_EQ(std::system(("fitsverify " + file + " > " + report + " 2>&1").c_str()), 0);
  EXPECT_NE(slurp(report).find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
      << slurp(report);
}

TEST_F(Save, ShortSingleRowAndTurningSpectra) {
  // Fewer than 100 rows: written, but not read back as a spectrum.
  calibrated(1, 40);
  h.input("f\ny\n");
  save(h.s);
  EXPECT_TRUE(h.output().ends_with("Saved\n"));
  Harness back("\n");
  EXPECT_FALSE(try_load(back.s, dir.path("run7-spectrum.fits")));
  EXPECT_EQ(back.output(), "2D images are not supported!\n");

  Harness one("f\ny\n");
  one.s.ws.name = dir.path("one.csv");
  one.s.ws.dat = table(1, 1);
  one.s.ws.res = 2;
  save(one.s);
  EXPECT_TRUE(one.output().ends_with("Saved\n"));

  // Wavelengths that turn back, and a resolution of 0: no wavelength scale
  // describes them; nothing is written.
  SpectrumTable turning = table(150, 1);
  turning(100, 0) = turning(50, 0);
  for (double res : {2.0, 0.0}) {
    Harness t("f\ny\n");
    t.s.ws.name = dir.path("turn.csv");
    // res also picks the case: 0 takes a table whose wavelengths do not advance. The explicit
    // SpectrumTable gives both sides of the ?: one type.
    t.s.ws.dat = res == 0 ? SpectrumTable(table(150, 1, 400, 0)) : turning;
    t.s.ws.res = res;
    save(t.s);
    EXPECT_NE(t.output().find("Cannot write \"" + dir.path("turn-spectrum.fits") + "\": the wavelengths do not"),
              std::string::npos)
        << t.output();
    EXPECT_FALSE(std::filesystem::exists(dir.path("turn-spectrum.fits")));
  }
}

}  // namespace
}  // namespace prismalux
