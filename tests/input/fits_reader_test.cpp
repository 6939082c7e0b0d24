// FITS spectra built here with CFITSIO, read through the "load" dialogue.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "fits/fits_library.h"
#include "dialogue/load.h"
#include "input/spectrum_file.h"
#include "support/files.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::Harness;
using testing::TempDir;

// One HDU to build, with numeric and text cards kept apart because CFITSIO writes them as
// different types. Without axes it has a header but no data.
struct Hdu {
  std::vector<long> axes;  // empty: no data
  int bitpix = DOUBLE_IMG;
  std::map<std::string, double> keys;  // CDELT1, CRVAL1, CRPIX1, BSCALE, BZERO ...
  double base = 0;                     // values base + i (stored, before scaling)
  std::map<std::string, std::string> texts = {};  // CTYPE1, CUNIT1 ...
};

// Status is passed through the CFITSIO calls and checked once, as they do nothing after a failure.
// The diskfile variant takes the path literally, without CFITSIO's extended file name syntax, and
// like the other create call it refuses an existing file.
void write_fits(const std::string& path, const std::vector<Hdu>& hdus) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_diskfile(&f, path.c_str(), &status);
  for (const auto& h : hdus) {
    std::vector<long> axes = h.axes;
    fits_create_img(f, h.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    for (const auto& [k, v] : h.keys) {
      double value = v;
      fits_write_key(f, TDOUBLE, k.c_str(), &value, nullptr, &status);
    }
    for (const auto& [k, v] : h.texts) fits_write_key(f, TSTRING, k.c_str(), const_cast<char*>(v.c_str()), nullptr, &status);
    // The cards stay in the header, but CFITSIO would also apply them while writing and store
    // scaled-back numbers. Resetting the factors keeps the raw values on disk, so the reader has
    // to do the scaling.
    if (h.keys.count("BSCALE") || h.keys.count("BZERO")) fits_set_bscale(f, 1.0, 0.0, &status);  // write raw values
    long n = 1;
    for (long a : axes) n *= a;
    if (!axes.empty()) {
      std::vector<double> v(static_cast<size_t>(n));
      // The ramp restarts after 100 samples, which keeps it inside the range of the byte images
      // too: base 3 gives 3 to 102.
      for (long i = 0; i < n; ++i) v[static_cast<size_t>(i)] = h.base + static_cast<double>(i % 100);
      fits_write_img(f, TDOUBLE, 1, n, v.data(), &status);
    }
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

Hdu image(long n, std::map<std::string, double> keys = {}, double base = 0) { return {{n}, DOUBLE_IMG, keys, base}; }

// One file and the workspace it should lead to. The column count includes column 0, the wavelength
// or pixel number, so one channel gives 2.
struct FitsCase {
  const char* name;
  std::vector<Hdu> hdus;
  std::string answer;  // to the calibration question, if asked
  bool asks;
  Eigen::Index rows, cols;
  double first_wavelength;  // NaN: not calibrated
  double res;
};

TEST(FitsReader, HdusChannelsAndTheCalibrationQuestion) {
  const double U = NAN;
  const std::map<std::string, double> wcs = {{"CDELT1", 2}, {"CRVAL1", 400}, {"CRPIX1", 1}};
  // The first usable image sets the length, and images of 100 samples or more count: in 100, 200,
  // 100 the middle one is dropped, leaving two channels. The question comes from an image that is
  // itself read and has a positive CDELT1, so a scale on a 2-D or 99-sample image is ignored. With
  // CRPIX1 = 11, pixel 1 lies at 5000 - 10 * 0.5 = 4995. With CRVAL1 and CRPIX1 missing it lies at
  // 3 * (1 - 0) = 3. An upper-case "Y" does not accept.
  const FitsCase cases[] = {
      {"2-D primary, 1-D extension", {{{50, 40}, DOUBLE_IMG, {}, 0}, image(200)}, "", false, 200, 2, U, 1},
      {"three 1-D HDUs", {image(300, {}, 1), image(300, {}, 2), image(300, {}, 3)}, "", false, 300, 4, U, 1},
      {"calibrated, accepted", {image(150, wcs)}, "y", true, 150, 2, 400, 2},
      {"calibrated, declined", {image(150, wcs)}, "Y", true, 150, 2, U, 1},
      {"CDELT1 zero and negative pass the question on",
       {image(120, {{"CDELT1", 0}}), image(120, {{"CDELT1", -1}}), image(120, {{"CDELT1", 0.5}, {"CRVAL1", 5000}, {"CRPIX1", 11}})},
       "y", true, 120, 4, 5000 - 10 * 0.5, 0.5},
      {"2-D image with CDELT1 is not asked about", {{{20, 20}, DOUBLE_IMG, wcs, 0}, image(200)}, "", false, 200, 2, U, 1},
      {"short image with CDELT1 is not asked about", {image(99, wcs), image(100)}, "", false, 100, 2, U, 1},
      {"empty primary in front of the images", {{{}, 8, {}, 0}, image(100, wcs), image(100, wcs)}, "y", true, 100, 3, 400, 2},
      {"missing CRVAL1 and CRPIX1 default to 0", {image(100, {{"CDELT1", 3}})}, "y", true, 100, 2, 3, 3},
      {"HDUs of another length are passed over", {image(100), image(200), image(100)}, "", false, 100, 3, U, 1},
  };
  TempDir dir;
  int number = 0;
  for (const auto& c : cases) {
    const std::string path = dir.path("case" + std::to_string(++number) + ".fits");
    write_fits(path, c.hdus);
    // Where no question is expected the answer is just an empty line, which nothing has to
    // consume.
    Harness h(c.answer + "\n");
    ASSERT_TRUE(try_load(h.s, path)) << c.name << h.output();
    const bool asked = h.output().find("Spectrum is calibrated. Load calibration from file? (y/n) ") != std::string::npos;
    EXPECT_EQ(asked, c.asks) << c.name;
    const auto& ws = h.s.ws;
    EXPECT_EQ(ws.dat0.rows(), c.rows) << c.name;
    EXPECT_EQ(ws.dat0.cols(), c.cols) << c.name;
    // dat0 keeps pixel numbers from 0 in its first column whether or not the calibration was
    // accepted; wavelengths go into dat.
    EXPECT_EQ(ws.dat0(c.rows - 1, 0), c.rows - 1) << c.name;
    EXPECT_EQ(ws.res, c.res) << c.name;
    if (std::isnan(c.first_wavelength)) {
      EXPECT_FALSE(ws.calibrated()) << c.name;
    } else {
      ASSERT_TRUE(ws.calibrated()) << c.name;
      EXPECT_DOUBLE_EQ(ws.dat(0, 0), c.first_wavelength) << c.name;
      EXPECT_DOUBLE_EQ(ws.dat(1, 0), c.first_wavelength + c.res) << c.name;
      // Accepting a calibration may change column 0 alone; the intensities must stay those of
      // dat0.
      EXPECT_EQ(ws.dat.rightCols(c.cols - 1), ws.dat0.rightCols(c.cols - 1)) << c.name;
    }
  }
}

// Each header is loaded through the dialogue with "y", and the resulting wavelengths are compared
// with a formula written out by hand. The expected unit is Angstrom throughout.
TEST(FitsReader, WavelengthScalesInTheirStandardForms) {
  const struct {
    const char* name;
    Hdu hdu;
    // FITS counts pixels from 1, so table row i belongs to p = i + 1. In nanometres, 400 + 0.2 (p
    // - 1) becomes 4000 + 2 (p - 1); a start of 0.5 micrometres becomes 5000, and 6e-7 m becomes
    // 6000. A CRVAL1 of 3.5589 with a step of 1e-4 is taken as log10 even without a CTYPE1, and
    // starts near 3622. The -LOG axis uses the natural exponential and passes through CRVAL1 at p
    // = CRPIX1.
    std::function<double(double)> lambda;  // of the 1-based pixel p
  } cases[] = {
      {"CD1_1 without CDELT1", {{300}, DOUBLE_IMG, {{"CD1_1", 1.5}, {"CRVAL1", 4000}, {"CRPIX1", 1}}, 0},
       [](double p) { return 4000 + 1.5 * (p - 1); }},
      {"CD1_1 wins over CDELT1", {{300}, DOUBLE_IMG, {{"CDELT1", 2}, {"CD1_1", 1.5}, {"CRVAL1", 4000}, {"CRPIX1", 1}}, 0},
       [](double p) { return 4000 + 1.5 * (p - 1); }},
      {"CUNIT1 nanometers", {{300}, DOUBLE_IMG, {{"CDELT1", 0.2}, {"CRVAL1", 400}, {"CRPIX1", 1}}, 0,
                             {{"CUNIT1", "nanometers"}}},
       [](double p) { return 4000 + 2 * (p - 1); }},
      {"CUNIT1 micrometre", {{300}, DOUBLE_IMG, {{"CDELT1", 1e-4}, {"CRVAL1", 0.5}, {"CRPIX1", 1}}, 0,
                             {{"CUNIT1", "micrometre"}}},
       [](double p) { return 5000 + (p - 1); }},
      {"log10 without CTYPE1 and CUNIT1", {{300}, DOUBLE_IMG, {{"CDELT1", 1e-4}, {"CRVAL1", 3.5589}, {"CRPIX1", 1}}, 0},
       [](double p) { return std::pow(10.0, 3.5589 + 1e-4 * (p - 1)); }},
      {"CTYPE1 AWAV", {{300}, DOUBLE_IMG, {{"CDELT1", 2}, {"CRVAL1", 4000}, {"CRPIX1", 1}}, 0, {{"CTYPE1", "AWAV"}}},
       [](double p) { return 4000 + 2 * (p - 1); }},
      {"a 1 x 300 image, its scale on axis 2",
       {{1, 300}, DOUBLE_IMG, {{"CDELT2", 2}, {"CRVAL2", 4000}, {"CRPIX2", 1}}, 0},
       [](double p) { return 4000 + 2 * (p - 1); }},
      {"a 300 x 1 image", {{300, 1}, DOUBLE_IMG, {{"CDELT1", 2}, {"CRVAL1", 4000}, {"CRPIX1", 1}}, 0},
       [](double p) { return 4000 + 2 * (p - 1); }},
      {"-LOG axis",
       {{300}, DOUBLE_IMG, {{"CDELT1", 0.9}, {"CRVAL1", 3600}, {"CRPIX1", 11}}, 0, {{"CTYPE1", "WAVE-LOG"}}},
       [](double p) { return 3600 * std::exp(0.9 * (p - 11) / 3600); }},
      {"IRAF DC-FLAG 1",
       {{300}, DOUBLE_IMG, {{"CDELT1", 1e-4}, {"CRVAL1", 3.5589}, {"CRPIX1", 1}, {"DC-FLAG", 1}}, 0},
       [](double p) { return std::pow(10.0, 3.5589 + 1e-4 * (p - 1)); }},
      {"CUNIT1 nm", {{300}, DOUBLE_IMG, {{"CDELT1", 0.2}, {"CRVAL1", 400}, {"CRPIX1", 1}}, 0, {{"CUNIT1", "nm"}}},
       [](double p) { return 4000 + 2 * (p - 1); }},
      {"CUNIT1 um", {{300}, DOUBLE_IMG, {{"CDELT1", 1e-4}, {"CRVAL1", 0.5}, {"CRPIX1", 1}}, 0, {{"CUNIT1", "um"}}},
       [](double p) { return 5000 + (p - 1); }},
      {"CUNIT1 m", {{300}, DOUBLE_IMG, {{"CDELT1", 1e-10}, {"CRVAL1", 6e-7}, {"CRPIX1", 1}}, 0, {{"CUNIT1", "m"}}},
       [](double p) { return 6000 + (p - 1); }},
      {"CUNIT1 Angstrom", {{300}, DOUBLE_IMG, {{"CDELT1", 2}, {"CRVAL1", 4000}, {"CRPIX1", 1}}, 0, {{"CUNIT1", "Angstrom"}}},
       [](double p) { return 4000 + 2 * (p - 1); }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.path("scale.fits");
    // The cases share one path, and the writer cannot create a file that already exists.
    std::filesystem::remove(path);
    write_fits(path, {c.hdu});
    Harness h("y\n");
    ASSERT_TRUE(try_load(h.s, path)) << c.name << h.output();
    // The whole output is compared, so a case that also printed a remark about its unit or axis
    // would fail.
    EXPECT_EQ(h.output(), "Spectrum is calibrated. Load calibration from file? (y/n) ") << c.name;
    const auto& dat = h.s.ws.dat;
    ASSERT_EQ(dat.rows(), 300) << c.name;
    // First, second, middle and last row. The tolerance is relative: at 4000 Angstrom it is 4e-6.
    for (Eigen::Index i : {0, 1, 150, 299}) EXPECT_NEAR(dat(i, 0), c.lambda(i + 1), 1e-9 * dat(i, 0)) << c.name << i;
    // The resolution is the mean step over the 299 intervals. On a linear scale that is the step
    // itself; on a logarithmic one no single step would do.
    EXPECT_NEAR(h.s.ws.res, (c.lambda(300) - c.lambda(1)) / 299, 1e-9) << c.name;
  }
}

// A bad scale must cost the scale alone: the 200 samples still load without an error, and the note
// says why no question was asked. The unknown unit is the exception, where the scale is offered as
// Angstrom with a remark.
TEST(FitsReader, ScalesThatCannotBeReadAreNotOffered) {
  TempDir dir;
  std::string unavailable;
  const FitsLibrary& fits = fits_library(unavailable);
  // The reader is called through this pointer below, so a null one has to stop the test here, with
  // the library's reason.
  ASSERT_NE(fits.read, nullptr) << unavailable;
  // Makes a function that overwrites the value of one card in the raw bytes. Key and value are
  // captured by copy, because the function runs long after these arguments are gone.
  const auto with = [](const std::string& key, const std::string& value) {
    return [=](std::string& b) {
      std::string k = key;
      // A keyword fills 8 characters and is followed by "= ", so the padded search cannot hit a
      // longer keyword with the same start.
      k.resize(8, ' ');
      const auto at = b.find(k + "= ");
      ASSERT_NE(at, std::string::npos) << key;
      std::string v = value;
      // Right-aligns the value in the 20 characters after the "= ", so "NaN" gets 17 blanks in
      // front. The length of the file and the place of the other cards stay the same. A value of
      // more than 20 characters would make the unsigned difference wrap round.
      v.insert(0, 20 - v.size(), ' ');
      b.replace(at + 10, 20, v);
    };
  };
  const struct {
    const char* name;
    Hdu hdu;
    std::function<void(std::string&)> patch;
    std::string note;  // empty: the scale is offered
  } cases[] = {
      {"NaN CRVAL1", image(200, {{"CDELT1", 2}, {"CRVAL1", 4000}}), with("CRVAL1", "NaN"),
       "CRVAL1 is not a number, so no wavelength scale is offered."},
      {"overflowing CRPIX1", image(200, {{"CDELT1", 2}, {"CRPIX1", 1}}), with("CRPIX1", "1E999"),
       "CRPIX1 is not a number, so no wavelength scale is offered."},
      {"NaN CDELT1", image(200, {{"CDELT1", 2}}), with("CDELT1", "NaN"),
       "the wavelength step (CD1_1 or CDELT1) is not a number, so no wavelength scale is offered."},
      {"frequency axis", {{200}, DOUBLE_IMG, {{"CDELT1", 2}}, 0, {{"CTYPE1", "FREQ"}}}, nullptr,
       "CTYPE1 = 'FREQ' is not a wavelength axis, so no wavelength scale is offered."},
      {"velocity axis", {{200}, DOUBLE_IMG, {{"CDELT1", 2}}, 0, {{"CTYPE1", "VELO-F2V"}}}, nullptr,
       "CTYPE1 = 'VELO-F2V' is not a wavelength axis, so no wavelength scale is offered."},
      {"unknown unit", {{200}, DOUBLE_IMG, {{"CDELT1", 2}, {"CRVAL1", 4000}}, 0, {{"CUNIT1", "furlong"}}}, nullptr,
       "CUNIT1 = 'furlong' is not a length unit known here: the scale is taken as Angstrom."},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path("scale.fits");
    std::filesystem::remove(path);
    write_fits(path, {c.hdu});
    // Cases without a patch are read as CFITSIO wrote them. A patched file goes back under the
    // same name, so the path still leads to it.
    if (c.patch) {
      std::ifstream in(path, std::ios::binary);
      std::string b((std::istreambuf_iterator<char>(in)), {});
      c.patch(b);
      dir.write("scale.fits", b);
    }
    const FitsSpectrum f = fits.read(path);
    EXPECT_EQ(f.error, "") << c.name;
    EXPECT_EQ(f.table.rows(), 200) << c.name;
    // Of the expected notes, only the one starting with CUNIT1 goes together with a usable scale.
    EXPECT_EQ(f.scale.has_value(), c.note.rfind("CUNIT1", 0) == 0) << c.name;
    EXPECT_EQ(f.scale_note, c.note) << c.name;
    // Piped, the data load without a question.
    Harness h("n\n");
    ASSERT_TRUE(try_load(h.s, path)) << c.name;
    // The note itself must not be printed here: the output is either the question alone or
    // nothing. The "n" is used only if the question comes.
    EXPECT_EQ(h.output(), f.scale ? "Spectrum is calibrated. Load calibration from file? (y/n) " : "") << c.name;
  }
}

// First a header that promises more than the file holds, then a file without any image. Both must
// be refused with a message that tells the user what was found.
TEST(FitsReader, SizesBeyondTheFileAndTablesAreReported) {
  TempDir dir;
  const std::string plain = dir.path("plain.fits");
  write_fits(plain, {image(200)});
  std::ifstream in(plain, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string honest = "NAXIS1  =                  200";
  const auto at = bytes.find(honest);
  ASSERT_NE(at, std::string::npos);
  // Both strings are 30 characters long, so the header keeps its layout and only the claimed size
  // changes. The data are still those of 200 samples.
  bytes.replace(at, honest.size(), "NAXIS1  =         100000000000");
  const std::string lying = dir.write("lying.fits", bytes);
  Harness h("\n");
  h.s.ws.res = 3;
  EXPECT_FALSE(try_load(h.s, lying));
  // This reader's messages count HDUs from 1, so the primary is HDU 1, unlike the numbers given to
  // load_frame, which start at 0.
  EXPECT_EQ(h.output(), "Cannot load \"" + lying +
                            "\": HDU 1 claims 100000000000 samples, more than the file holds (the file is truncated or "
                            "damaged)\n");
  EXPECT_EQ(h.s.ws.dat0.rows(), 0);

  // Only tables: the usual message, and what the file holds.
  const std::string table = dir.path("table.fits");
  {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_diskfile(&f, table.c_str(), &status);
    // An empty primary has to come first, since a binary table can only be an extension; that
    // makes the table HDU 2 in the message.
    fits_create_img(f, 8, 0, nullptr, &status);
    // CFITSIO's signature asks for non-const strings, hence the casts on literals.
    char* names[] = {const_cast<char*>("WAVE"), const_cast<char*>("FLUX")};
    char* forms[] = {const_cast<char*>("D"), const_cast<char*>("E")};
    fits_create_tbl(f, BINARY_TBL, 4621, 2, names, forms, nullptr, "COADD", &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  Harness t("\n");
  EXPECT_FALSE(try_load(t.s, table));
  EXPECT_EQ(t.output(),
            "2D images are not supported!\nThis file holds HDU 1: no data, HDU 2: a binary table \"COADD\" of 2 columns "
            "and 4621 rows; spectra are read from 1-D images of at least 100 samples.\n");
}

// Checksums written with the file: a data checksum that does not match
// refuses the file; a header checksum alone is noted at a terminal.
TEST(FitsReader, ChecksumsThatDoNotMatch) {
  TempDir dir;
  const std::string summed = dir.path("summed.fits");
  write_fits(summed, {image(200, {{"CDELT1", 2}, {"CRVAL1", 4000}, {"CRPIX1", 1}})});
  {
    fitsfile* f = nullptr;
    int status = 0;
    // Reopened once the file is complete, so that the sums cover the finished header and data.
    fits_open_diskfile(&f, summed.c_str(), READWRITE, &status);
    fits_write_chksum(f, &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  const std::string bytes = testing::slurp(summed);
  EXPECT_TRUE(load_spectrum(summed).error.empty());

  std::string flipped = bytes;
  // The header fills one block of 2880 bytes and a sample takes 8, so this is byte 4083. Flipping
  // one bit there leaves a readable number, and the checksum is what gives the change away.
  flipped[2880 + 8 * 150 + 3] ^= 0x10;  // one byte of sample 150
  const std::string damaged = dir.write("damaged.fits", flipped);
  const LoadedSpectrum refused = load_spectrum(damaged);
  EXPECT_EQ(refused.error, "its data checksum does not match (the file is damaged)");
  Harness menu("\n");
  EXPECT_FALSE(try_load(menu.s, damaged));
  EXPECT_EQ(menu.output(), damaged + ": its data checksum does not match (the file is damaged)\n");
  EXPECT_EQ(menu.s.ws.dat0.rows(), 0);

  std::string edited = bytes;
  const auto at = edited.find("CRVAL1  =                4000.");
  ASSERT_NE(at, std::string::npos) << edited.substr(0, 800);
  // Text of the same length, so nothing moves. The data are untouched and their checksum still
  // holds; the one over the whole HDU no longer does. The file must load, and with the edited
  // value 4001.
  edited.replace(at, 30, "CRVAL1  =                4001.");
  const std::string cards = dir.write("edited.fits", edited);
  const LoadedSpectrum loaded = load_spectrum(cards);
  ASSERT_TRUE(loaded.error.empty()) << loaded.error;
  ASSERT_TRUE(loaded.scale);
  EXPECT_EQ(loaded.scale->crval, 4001);
  Harness piped("y\n");
  EXPECT_TRUE(try_load(piped.s, cards));
  EXPECT_EQ(piped.output().find("checksum"), std::string::npos) << piped.output();
}

// The stored number must come back as BZERO + BSCALE * raw for integer and float types alike. Raw
// 3 in the first row gives 11.5, and raw 102 in row 99 gives 61.
TEST(FitsReader, EveryPixelTypeWithScaling) {
  TempDir dir;
  for (int bitpix : {BYTE_IMG, SHORT_IMG, LONG_IMG, LONGLONG_IMG, FLOAT_IMG, DOUBLE_IMG}) {
    // Float types have negative codes; adding 100 keeps the minus sign out of the names, for
    // example 68 for -32.
    const std::string path = dir.path("b" + std::to_string(bitpix + 100) + ".fits");
    write_fits(path, {{{120}, bitpix, {{"BSCALE", 0.5}, {"BZERO", 10}}, 3}});
    const LoadedSpectrum s = load_spectrum(path);
    ASSERT_TRUE(s.error.empty()) << bitpix << s.error;
    EXPECT_EQ(s.table(0, 1), 10 + 0.5 * 3) << bitpix;
    EXPECT_EQ(s.table(99, 1), 10 + 0.5 * 102) << bitpix;
  }
}

// Covers two kinds of compression that must read like plain files, then files that must be refused
// with a message and leave the workspace empty.
TEST(FitsReader, CompressedFilesAndUnusableOnes) {
  TempDir dir;
  const std::string plain = dir.path("plain.fits");
  write_fits(plain, {image(200)});
  std::ifstream in(plain, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  {
    gzFile gz = gzopen(dir.path("packed.fits.gz").c_str(), "wb");
    gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
  }
  const LoadedSpectrum packed = load_spectrum(dir.path("packed.fits.gz"));
  ASSERT_TRUE(packed.error.empty()) << packed.error;
  EXPECT_EQ(packed.table.rows(), 200);

  // A tile-compressed image (stored as a binary table extension).
  {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_diskfile(&f, dir.path("tiled.fits").c_str(), &status);
    // Set before the image is created, because that is when CFITSIO decides to store it as a table
    // of compressed tiles. The table ends up as HDU 2, which the messages below rely on.
    fits_set_compression_type(f, RICE_1, &status);
    long axes[1] = {300};
    fits_create_img(f, LONG_IMG, 1, axes, &status);
    std::vector<int> v(300);
    // Rice coding of integers is lossless, so the last sample must come back as exactly 7 * 299 =
    // 2093.
    for (int i = 0; i < 300; ++i) v[static_cast<size_t>(i)] = 7 * i;
    fits_write_img(f, TINT, 1, 300, v.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  const LoadedSpectrum tiled = load_spectrum(dir.path("tiled.fits"));
  ASSERT_TRUE(tiled.error.empty()) << tiled.error;
  EXPECT_EQ(tiled.table.rows(), 300);
  EXPECT_EQ(tiled.table(299, 1), 7 * 299);

  const std::string short_one = dir.path("short.fits");
  write_fits(short_one, {image(99)});
  const std::string image2d = dir.path("image.fits");
  write_fits(image2d, {{{30, 30}, DOUBLE_IMG, {}, 0}});
  // The header block and 120 bytes of data, that is 15 of the 200 samples.
  const std::string truncated = dir.write("truncated.fits", bytes.substr(0, 3000));
  const std::string garbage = dir.write("garbage.fits", "this is not FITS at all\n");
  // Tile-compression keywords that would make the FITS library divide by
  // zero or allocate gigabytes.
  const auto patched = [&](const std::string& name, const std::map<std::string, std::string>& values) {
    std::ifstream tin(dir.path("tiled.fits"), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(tin)), {});
    for (const auto& [key, value] : values) {
      std::string k = key;
      k.resize(8, ' ');
      const auto at = b.find(k + "= ");
      EXPECT_NE(at, std::string::npos) << key;
      // An ASSERT cannot be used here, as it returns without a value and this lambda returns a
      // string. A missing card is recorded as a failure and the lambda gives back an empty path.
      if (at == std::string::npos) return std::string();
      std::string v = value;
      v.insert(0, 20 - v.size(), ' ');
      b.replace(at + 10, 20, v);
    }
    return dir.write(name, b);
  };
  const std::string zero_tile = patched("zero_tile.fits", {{"ZTILE1", "0"}});
  // A tile whose descriptor claims 2^31 bytes of a heap of a few.
  std::string past_heap;
  {
    std::ifstream tin(dir.path("tiled.fits"), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(tin)), {});
    // The table's header starts after the one-block primary, and its END card is searched card by
    // card in steps of 80. Data begin at the next block boundary: an END at 4000 gives (4000 /
    // 2880 + 1) * 2880 = 5760.
    size_t end = 2880;
    while (end < b.size() && b.compare(end, 8, "END     ") != 0) end += 80;
    const size_t data = (end / 2880 + 1) * 2880;
    ASSERT_LT(data + 8, b.size());
    // The data start with the first tile's descriptor, whose leading four bytes are the element
    // count in big-endian order. It now reads 2147483647, while the offset stays 0.
    b.replace(data, 4, std::string("\x7f\xff\xff\xff", 4));
    past_heap = dir.write("past_heap.fits", b);
  }
  // Image and tile length are raised together, so the header describes one consistent tile of
  // 2000000000 samples and the refusal has to come from comparing it with the compressed size.
  const std::string huge = patched("huge.fits", {{"ZNAXIS1", "2000000000"}, {"ZTILE1", "2000000000"}});
  // The message is compared as a prefix, because some texts go on with details not fixed here; the
  // line count then makes sure that nothing further is printed.
  const struct {
    std::string path, message;
    int lines;
  } bad[] = {
      {short_one, "2D images are not supported!\n", 1},
      {image2d, "2D images are not supported!\n", 1},
      {truncated, "Cannot load \"" + truncated + "\": ", 1},
      {garbage, "Cannot load \"" + garbage + "\": ", 1},
      {zero_tile, "Cannot load \"" + zero_tile + "\": HDU 2 is a compressed image, but ZTILE1 = 0 (a tile must have "
                  "at least one sample) (the file is damaged)\n", 1},
      {huge, "Cannot load \"" + huge + "\": HDU 2 is a compressed image, but it claims 2000000000 samples, far more "
             "than its 2880 compressed bytes can hold (the file is damaged)\n", 1},
      {past_heap, "Cannot load \"" + past_heap + "\": HDU 2 is a compressed image, but row 1 of its tile table points "
                  "past its heap (2147483647 elements at 0, heap of ", 1},
  };
  // At a terminal a short image is explained too (piped, the Part's one line).
  std::string unavailable;
  EXPECT_EQ(fits_library(unavailable).read(short_one).contents,
            "This file holds HDU 1: a 1-D image of 99 samples; spectra are read from 1-D images of at least 100 "
            "samples.");
  for (const auto& b : bad) {
    Harness h("\n");
    // A value different from the default, so the check below proves that a failed load resets the
    // resolution to 1 and does not merely leave it alone.
    h.s.ws.res = 4;
    EXPECT_FALSE(try_load(h.s, b.path));
    const std::string out = h.output();
    EXPECT_EQ(out.rfind(b.message, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), b.lines) << out;
    EXPECT_EQ(h.s.ws.dat0.rows(), 0);
    EXPECT_EQ(h.s.ws.res, 1.0);
  }
}

}  // namespace
}  // namespace prismalux
