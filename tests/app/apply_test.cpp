// `prismalux apply`: what each kind of input gets, the lines, the summary
// and the exit status; nothing half-written, nothing lost.
#include "app/apply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "calibration/calibration_file.h"
#include "calibration/shift.h"
#include "input/spectrum_file.h"
#include "input/text_reader.h"
#include "output/kept_content.h"
#include "support/files.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::TempDir;

// A slitless spectrum of 600 px: the zeroth order at 100 + offset, an
// absorption line at 400 + offset, on a flat continuum; two channels.
std::string spectrum(double offset, int rows = 600) {
  std::string s = "pixel,red,green\n";
  for (int i = 0; i < rows; ++i) {
    const double v = 1000 + 4000 * std::exp(-0.5 * std::pow((i - 100 - offset) / 2.0, 2)) -
                     500 * std::exp(-0.5 * std::pow((i - 400 - offset) / 2.5, 2));
    s += std::to_string(i) + "," + std::to_string(v) + "," + std::to_string(v / 2) + "\n";
  }
  return s;
}

// 0 Å at pixel 100, 5 Å per pixel: the line at 400 is at 1500 Å.
std::string lamp_calibration() {
  Calibration c = new_calibration(Relation::linear(100, 5, 0), SpectrumTable::Zero(600, 2), "lamp.csv", "linear (mode 2)");
  c.xmin = 0, c.xmax = 599;
  return calibration_json(c);
}

// A second spectrum in `dir`, for runs that need two.
std::string b_name(const TempDir& dir) { return dir.write("b.csv", spectrum(1)); }

struct Outcome {
  int status;
  std::string out, err;
};

Outcome apply(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_apply(args, out, err, false);
  return {status, out.str(), err.str()};
}

TEST(Apply, EachInputGetsOneLineAndTheBatchGoesOn) {
  TempDir dir;
  const std::string cal = dir.write("lamp.cal", lamp_calibration());
  const std::string a = dir.write("a.csv", spectrum(0)), b = dir.write("b.csv", spectrum(3.5));
  const std::string bad = dir.write("bad.csv", "not a spectrum\n");
  const std::string longer = dir.write("long.csv", spectrum(0, 700));
  const std::string done = dir.write("done.csv", spectrum(0));
  dir.write("done-spectrum.csv", "an earlier result\n");
  const Outcome r = apply({cal, a, bad, b, longer, done, "--shift", "zeroth", "--format", "csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, a + " -> " + dir.path("a-spectrum.csv") + " (shift +0.0 px on the zeroth order)\n" + b + " -> " +
                       dir.path("b-spectrum.csv") + " (shift +3.5 px on the zeroth order)\n" + done +
                       ": skipped, " + dir.path("done-spectrum.csv") + " exists (--force replaces it)\n" +
                       "2 calibrated, 2 failed, 1 skipped\n");
  EXPECT_EQ(r.err, bad + ": no lines with numbers\n" + longer +
                       ": 700 rows, more than the 600 of the calibration's spectrum (lamp.csv)\n");
  // The shifted spectrum's line lands on its wavelength, in both channels.
  TextReadResult back = read_text_spectrum(dir.path("b-spectrum.csv"));
  ASSERT_TRUE(back.ok()) << back.error;
  ASSERT_EQ(back.table.cols(), 3);
  EXPECT_NEAR(back.table(400 + 3, 0) - back.table(400, 0), 15, 1e-6);  // a step of 5 Å per pixel
  EXPECT_NEAR(back.table(403, 0), 1497.5, 0.01);  // the line at 403.5 lands on 1500 Å
  EXPECT_FALSE(std::filesystem::exists(dir.path("bad-spectrum.csv")));
  EXPECT_EQ(std::ifstream(dir.path("done-spectrum.csv")).rdbuf() != nullptr, true);

  // A shorter input is calibrated, and its line says so.
  const std::string short_one = dir.write("short.csv", spectrum(0, 500));
  const Outcome shorter = apply({cal, short_one, "--format", "csv"});
  EXPECT_EQ(shorter.out, short_one + " -> " + dir.path("short-spectrum.csv") +
                             " (500 rows, fewer than the 600 of the calibration's spectrum)\n" +
                             "1 calibrated, 0 failed, 0 skipped\n");
  const Outcome shifted_short =
      apply({cal, short_one, "--format", "csv", "--shift", "zeroth", "--output-dir", dir.path("again")});
  EXPECT_EQ(shifted_short.out, short_one + " -> " + dir.path("again/short-spectrum.csv") +
                                   " (shift +0.0 px on the zeroth order; 500 rows, fewer than the 600 of the "
                                   "calibration's spectrum)\n" +
                                   "1 calibrated, 0 failed, 0 skipped\n");

  // A re-run finishes the night: everything written is skipped.
  const Outcome again = apply({cal, a, b, "--format", "csv"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.ends_with("0 calibrated, 0 failed, 2 skipped\n")) << again.out;
  // ... but an output left half-written by a killed write in place whose
  // old content is gone (kept in a temporary folder a reboot emptied) is
  // made again.
  const std::string half = dir.path("a-spectrum.csv");
  const std::string whole = testing::slurp(half);
  const std::string gone = "/nonexistent/prismalux-old-1-2-abcdef";
  if (::setxattr(half.c_str(), kKeptMark, gone.data(), gone.size(), 0) == 0) {
    std::fstream(half, std::ios::in | std::ios::out | std::ios::binary) << "HALF";
    const Outcome remade = apply({cal, a, b, "--format", "csv"});
    EXPECT_EQ(remade.out, a + " -> " + half + " (" + half +
                              " made again: an interrupted write left it half-written and the copy of its old "
                              "content (" + gone + ") is gone)\n" + b + ": skipped, " + dir.path("b-spectrum.csv") +
                              " exists (--force replaces it)\n1 calibrated, 0 failed, 1 skipped\n");
    EXPECT_EQ(testing::slurp(half), whole);
    EXPECT_EQ(::getxattr(half.c_str(), kKeptMark, nullptr, 0), -1);
  }
  // The outputs themselves carry a wavelength scale: skipped too.
  const Outcome outputs = apply({cal, dir.path("a-spectrum.csv"), "--output-dir", dir.path("elsewhere")});
  EXPECT_TRUE(outputs.out.find("it has a wavelength scale already") != std::string::npos) << outputs.out;
  // So does a table whose first column is headed as a wavelength.
  std::string table = "Wavelength,flux\n";
  for (int i = 0; i < 300; ++i) table += std::to_string(4000 + 4 * i) + "," + std::to_string(i % 7) + "\n";
  const Outcome scaled = apply({cal, dir.write("scaled.csv", table), "--output-dir", dir.path("elsewhere")});
  EXPECT_TRUE(scaled.out.find("scaled.csv: skipped, it has a wavelength scale already") != std::string::npos) << scaled.out;
}

TEST(Apply, LinesAndFitsAndNamesThatClash) {
  TempDir dir;
  const std::string cal = dir.write("lamp.cal", lamp_calibration());
  std::filesystem::create_directory(dir.path("x"));
  const std::string a = dir.write("a.csv", spectrum(-2)), a2 = dir.write("x/a.csv", spectrum(1));
  // The line at 1500 Å; FITS out into a folder that is made; x/a.csv would
  // write the same output name and fails before any work.
  const Outcome r = apply({cal, a, a2, "--shift", "1500", "--output-dir", dir.path("out/night"), "--jobs", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, a + " -> " + dir.path("out/night/a-spectrum.fits") + " (shift -2.0 px on 1500.0 A)\n" +
                       "1 calibrated, 1 failed, 0 skipped\n");
  EXPECT_EQ(r.err, a2 + ": its output " + dir.path("out/night/a-spectrum.fits") + " is also that of " + a + "\n");
  const LoadedSpectrum fits = load_spectrum(dir.path("out/night/a-spectrum.fits"));
  ASSERT_TRUE(fits.scale) << fits.error;
  EXPECT_EQ(fits.table.cols(), 3);  // every channel
  EXPECT_NEAR(fits.scale->at(398), 1500, 0.01);

  // An output that would be an input is refused; an unwritable folder
  // fails each file with its reason.
  const std::string self = dir.write("self-spectrum.fits", "");
  const Outcome over = apply({cal, dir.path("self-spectrum.fits"), dir.path("self.csv")});
  EXPECT_NE(over.err.find("self.csv: its output " + dir.path("self-spectrum.fits") + " is an input"),
            std::string::npos)
      << over.err;
  // The calibration file is an input as well, even with --force.
  const std::string named_like = dir.write("c-spectrum.csv", lamp_calibration());
  const Outcome over_cal = apply({named_like, dir.write("c.csv", spectrum(0)), "--format", "csv", "--force"});
  EXPECT_EQ(over_cal.status, 1);
  EXPECT_NE(over_cal.err.find("c.csv: its output " + dir.path("c-spectrum.csv") + " is an input"), std::string::npos)
      << over_cal.err;
  EXPECT_EQ(testing::slurp(named_like), lamp_calibration());
  // A FITS spectrum whose scale falls (CDELT1 < 0) has a scale all the same.
  std::string bytes = testing::slurp(dir.path("out/night/a-spectrum.fits"));
  const size_t at = bytes.find("CDELT1  = ");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at + 10, 20, std::string(16, ' ') + "-5.0");
  const std::string falling = dir.write("falling.fits", bytes);
  const Outcome skipped = apply({cal, falling, "--output-dir", dir.path("falling")});
  EXPECT_TRUE(skipped.out.find("falling.fits: skipped, it has a wavelength scale already") != std::string::npos)
      << skipped.out << skipped.err;
  // An output folder that cannot be made (a file is in the way): each file
  // fails with the reason, for root as for everyone.
  const Outcome blocked = apply({cal, a, b_name(dir), "--output-dir", dir.path("a.csv") + "/out"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "0 calibrated, 2 failed, 0 skipped\n");
  EXPECT_NE(blocked.err.find(a + ": cannot write " + dir.path("a.csv") + "/out/a-spectrum.fits: Not a directory\n"),
            std::string::npos)
      << blocked.err;
}

// An emission lamp: lines (px, height) on a continuum of 100, noise of 1.
std::string lamp_spectrum(const std::vector<std::pair<double, double>>& lines, double offset, unsigned seed) {
  std::string s = "pixel,flux\n";
  std::uint64_t state = seed;
  for (int i = 0; i < 600; ++i) {
    double v = 100;
    for (const auto& [x, h] : lines) v += h * std::exp(-0.5 * std::pow((i - x - offset) / 1.7, 2));
    for (int k = 0; k < 12; ++k) {  // a sum of 12 uniforms: nearly Gaussian, sigma 1
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v += static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    }
    s += std::to_string(i) + "," + std::to_string(v) + "\n";
  }
  return s;
}

TEST(Apply, AShiftOnALampLineMeasuresThatLineOrFailsWithItsReason) {
  TempDir dir;
  // Lamp lines at 4 Å/px from 4000 Å; the calibration made on the lamp
  // itself, each line's shift position found as a peak.
  // A faint line at 374 px beside a bright one the calibration does not
  // hold, at 384 px.
  const std::vector<std::pair<double, double>> lines = {{150, 800}, {280, 600}, {300, 300},
                                                        {322, 600}, {374, 250}, {450, 900}};
  auto shown = lines;
  shown.push_back({384, 900});
  const std::string lamp = dir.write("lamp.csv", lamp_spectrum(shown, 0, 1));
  const LoadedSpectrum loaded = load_spectrum(lamp);
  Calibration c = new_calibration(Relation::linear(0, 4, 4000), loaded.table, "lamp.csv", "test");
  for (const auto& [x, h] : lines) c.lines.push_back({x, NAN, 4000 + 4 * x, "", 0.0, true, {}});
  add_shift_positions(c, loaded.table);
  nlohmann::json json = nlohmann::json::parse(calibration_json(c));
  // A file of before, without the kind: its positions are peaks.
  for (auto& l : json["lines"]) {
    ASSERT_EQ(l["shift_kind"], "peak");
    l.erase("shift_kind");
  }
  const std::string cal = dir.write("lamp.cal", json.dump(2));
  const std::string same = dir.write("same.csv", lamp_spectrum(shown, 0, 2));
  const std::string moved = dir.write("moved.csv", lamp_spectrum(shown, 2.6, 3));
  auto faint_gone = shown;
  faint_gone.erase(faint_gone.begin() + 4);
  const std::string gone = dir.write("gone.csv", lamp_spectrum(faint_gone, 0, 4));
  EXPECT_NEAR(c.lines[4].shift_neighbour, 10, 0.3);  // the bright neighbour, 10 px to the right
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // in standard output, or in standard error when it fails
  } cases[] = {
      // The line between two brighter ones: the troughs beside it were
      // taken for the line (a dip) and read as a shift of about 10 px.
      {"an identical copy", {same, "--shift", "5200"}, "(shift +0.0"},
      {"moved by 2.6 px", {moved, "--shift", "5200"}, "(shift +2.6"},
      {"a narrow search", {moved, "--shift", "5200", "--search", "4"}, "(shift +2.6"},
      // No line at 5000 Å: the nearest line found is the calibration's own
      // line at 5120 Å (pixel 280 moved by 2.6), not one at 5000 Å.
      {"a line that is not there", {moved, "--shift", "5000", "--search", "40"},
       "5000.0 A not found: the line nearest pixel 250.0 is the calibration's 5120.0 A"},
      // The faint line gone (or too faint in this copy): the bright one
      // beside it is no shift of 10 px.
      {"a faint line's bright neighbour", {gone, "--shift", "5496"},
       "5496.0 A not measured: the line found lies 10."},
      {"the faint line there", {same, "--shift", "5496"}, " px on 5496.0 A)"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {cal};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.insert(args.end(), {"--format", "csv", "--force", "--output-dir", dir.path("out")});
    const Outcome r = apply(args);
    EXPECT_NE((r.out + r.err).find(k.expected), std::string::npos) << k.what << ": " << r.out << r.err;
  }
}

TEST(Apply, RefusedBeforeAnyFile) {
  TempDir dir;
  const std::string cal = dir.write("lamp.cal", lamp_calibration());
  const std::string a = dir.write("a.csv", spectrum(0));
  Calibration flat = new_calibration(Relation::linear(100, 5, 9000), SpectrumTable::Zero(600, 2), "lamp.csv", "x");
  flat.xmin = 0, flat.xmax = 599;
  const std::string no_zero = dir.write("no_zero.cal", calibration_json(flat));
  const std::string damaged = dir.write("damaged.cal", lamp_calibration().substr(0, 100));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // its start
  } cases[] = {
      {{}, 2, "prismalux apply: a calibration file and at least one spectrum are needed\nUsage: "},
      {{cal}, 2, "prismalux apply: no spectrum to calibrate\n"},
      {{cal, a, "--format", "png"}, 2, "prismalux apply: --format is csv, text or fits, not \"png\""},
      {{cal, a, "--jobs", "0"}, 2, "prismalux apply: --jobs takes a number from 1 to 1024"},
      {{cal, a, "--search"}, 2, "prismalux apply: --search needs a value"},
      {{cal, a, "--colour"}, 2, "prismalux apply: unknown option \"--colour\""},
      {{cal, a, "--shift", "sodium"}, 2, "prismalux apply: --shift takes zeroth, a wavelength in A or a line name"},
      // A calibration that cannot serve for the zeroth order is an unusable calibration (1).
      {{no_zero, a, "--shift", "zeroth"}, 1, "prismalux apply: --shift zeroth needs the one raw position where the "
                                             "calibration gives 0 A, but it gives 0 A nowhere"},
      {{damaged, a}, 1, "prismalux apply: cannot use \"" + damaged + "\": not a prismaLux calibration file"},
      {{dir.path(""), a}, 1, "prismalux apply: cannot use \"" + dir.path("") + "\": is a folder, not a file"},
      {{dir.path("missing.cal"), a}, 1, "prismalux apply: cannot use \"" + dir.path("missing.cal") +
                                            "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    const Outcome r = apply(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("a-spectrum.fits")));
}

}  // namespace
}  // namespace prismalux
