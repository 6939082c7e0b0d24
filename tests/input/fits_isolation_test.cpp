// Decoding in a child process: what the child read comes back whole; a
// child that crashes or dies gives a refused file, never a crash here.
#include "input/fits_isolation.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "support/scripted.h"

namespace prismalux {
namespace {

// Gives recognisable values to the table, scale, lists, strings and flags, so that a field lost or
// swapped on the way back from the child shows up. The path is ignored.
FitsSpectrum everything(const std::string&) {
  FitsSpectrum r;
  r.table = SpectrumTable(300, 3);
  for (Eigen::Index i = 0; i < r.table.size(); ++i) r.table.data()[i] = 0.5 * static_cast<double>(i) - 7;
  r.table(5, 2) = std::numeric_limits<double>::quiet_NaN();
  WavelengthScale s;
  s.kind = WavelengthScale::Kind::Log;
  s.cdelt = 0.25, s.crval = 4000, s.crpix = 3, s.to_angstrom = 10;
  r.scale = s;
  // The empty second note checks that a zero-length entry survives the transfer and still counts.
  r.notes = {"HDU 3 has 20 samples, not 300: passed over", ""};
  r.cards = {"OBJECT  = 'Vega'", "DATE-OBS= '2026-12-16'"};
  r.contents = "contents", r.scale_note = "scale note", r.checksum_note = "checksum note";
  r.has_tables = true, r.falling_scale = true;
  return r;
}

FitsSpectrum crashes(const std::string&) {
  ::raise(SIGSEGV);
  // Satisfies the return type; by its default action the signal ends the process first.
  return {};
}

FitsSpectrum aborts(const std::string&) { std::abort(); }

// The damaged flag depends on the path, which shows that the child receives the argument and that
// a refusal brings back its own message and flag.
FitsSpectrum refuses(const std::string& path) {
  FitsSpectrum r;
  r.error = "its data checksum does not match (the file is damaged)";
  r.damaged = path == "damaged";
  return r;
}

TEST(FitsIsolation, TheChildsResultComesBackWholeAndItsFailuresAreRefusals) {
  // The same function runs here and in the child; the local result is the reference.
  const FitsSpectrum a = everything(""), b = read_in_child("", everything);
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(b.table.rows(), 300);
  ASSERT_EQ(b.table.cols(), 3);
  // NaN differs from itself, so a plain comparison would fail at (5, 2); two NaNs count as equal
  // here.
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
  // Both readers die by a signal and would end the test program if called directly. The parent
  // must turn either death into the same error, with no table and no scale.
  for (auto* read : {crashes, aborts}) {
    const FitsSpectrum r = read_in_child("", read);
    EXPECT_EQ(r.error, "its data cannot be decoded (the file is damaged)");
    EXPECT_EQ(r.table.size(), 0);
    EXPECT_FALSE(r.scale);
  }
}

TEST(FitsIsolation, PackedFilesAreKnownByTheirFirstBytes) {
  testing::TempDir dir;
  // 30 characters and 2850 blanks make one full 2880-byte header block.
  EXPECT_FALSE(packed(dir.write("plain.fits", "SIMPLE  =                    T" + std::string(2850, ' '))));
  EXPECT_FALSE(packed(dir.write("text.fits", "this is not FITS at all\n")));
  EXPECT_FALSE(packed(dir.write("empty.fits", "")));
  EXPECT_FALSE(packed(dir.path("missing.fits")));
  // The leading bytes of gzip, compress, zip and bzip2 files. The name stays "packed.fits", so the
  // answer has to come from the content.
  for (const std::string start : {"\x1f\x8b\x08", "\x1f\x9d\x90", "PK\x03\x04", "BZh9"})
    EXPECT_TRUE(packed(dir.write("packed.fits", start + std::string(100, 'x')))) << start;
}

}  // namespace
}  // namespace prismalux
