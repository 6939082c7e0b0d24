// Camera frames in FITS files built here with CFITSIO, read as the program
// reads them.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "input/frame_file.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::TempDir;

// One HDU to build. The first of a list becomes the primary HDU, unless it is tiled: a compressed
// image is stored as a table extension, behind an empty primary. Empty axes give a header without
// data.
struct Image {
  std::vector<long> axes;                       // x, y[, planes]
  int bitpix = USHORT_IMG;
  std::map<std::string, std::string> texts = {};  // OBJECT, BAYERPAT, EXTNAME ...
  std::map<std::string, double> numbers = {};     // GAIN, CDELT1 ...
  bool tiled = false;                             // tile-compressed (Rice)
};

// Pixel i of an image holds (i * 7) % 1000 + 100 * plane.
float value_at(long i, long plane) { return static_cast<float>((i * 7) % 1000 + 100 * plane); }

// CFITSIO calls do nothing once status is non-zero, so the one check at the end catches a failure
// at any step. That ASSERT leaves only this helper; the calling test goes on. The file must not
// exist yet, because fits_create_file refuses to overwrite.
void write(const std::string& name, const std::vector<Image>& images) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_file(&f, name.c_str(), &status);
  for (const Image& im : images) {
    std::vector<long> axes = im.axes;
    // Must come before the image is created, as the compression request takes effect at creation.
    if (im.tiled) fits_set_compression_type(f, RICE_1, &status);
    fits_create_img(f, im.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    for (const auto& [k, v] : im.texts) fits_write_key(f, TSTRING, k.c_str(), const_cast<char*>(v.c_str()), nullptr, &status);
    for (const auto& [k, v] : im.numbers) {
      double x = v;
      fits_write_key(f, TDOUBLE, k.c_str(), &x, nullptr, &status);
    }
    if (axes.empty()) continue;
    // Missing axes count as 1: {500} gives one plane of 500 samples, {40, 30, 3} gives three
    // planes of 1200.
    const long plane = axes[0] * (axes.size() > 1 ? axes[1] : 1), planes = axes.size() > 2 ? axes[2] : 1;
    std::vector<float> v(static_cast<size_t>(plane * planes));
    // Planes lie one after another. A byte holds no more than 255, so 8-bit images wrap: pixel 40
    // has 280 and is stored as 24.
    for (long p = 0; p < planes; ++p)
      for (long i = 0; i < plane; ++i)
        v[static_cast<size_t>(p * plane + i)] = im.bitpix == BYTE_IMG ? std::fmod(value_at(i, p), 256.f) : value_at(i, p);
    std::vector<int> whole(v.begin(), v.end());
    fits_write_img(f, TINT, 1, static_cast<LONGLONG>(whole.size()), whole.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

TEST(FitsFrame, ImagesOfEveryKindReadAsTheyAre) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<Image> images;
    std::string hdu;
    long width, height;
    int channels;
    // NaN stands for no known saturation level and is checked with isnan, because NaN never
    // compares equal.
    double saturation;
  };
  const Image grey{{40, 30}, USHORT_IMG, {{"OBJECT", "M 57"}}, {{"GAIN", 1.5}, {"CDELT1", 2.0}}};
  // Integer images are expected to saturate at the top of their type, float images at their
  // SATURATE card, or at NaN without one. With no HDU named, the loader has to pass over the empty
  // primary and the spectrum. Numbers count from 0, so "1" is the second image.
  const Case cases[] = {
      {"16-bit unsigned", {grey}, "", 40, 30, 1, 65535},
      {"16-bit signed", {{{40, 30}, SHORT_IMG}}, "", 40, 30, 1, 32767},
      {"8-bit", {{{40, 30}, BYTE_IMG}}, "", 40, 30, 1, 255},
      {"32-bit float", {{{40, 30}, FLOAT_IMG, {}, {{"SATURATE", 50000}}}}, "", 40, 30, 1, 50000},
      {"a colour cube", {{{40, 30, 3}, FLOAT_IMG}}, "", 40, 30, 3, NAN},
      {"after an empty primary and a spectrum", {{{}}, {{500}, FLOAT_IMG}, grey}, "", 40, 30, 1, 65535},
      {"by its number", {grey, {{20, 10}, FLOAT_IMG}}, "1", 20, 10, 1, NAN},
      {"by its name", {grey, {{20, 10}, FLOAT_IMG, {{"EXTNAME", "SCI"}}}}, "SCI", 20, 10, 1, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path(std::string(c.what).substr(0, 6) + ".fits");
    // Six characters of the name are not unique: both 16-bit cases give "16-bit.fits" and the last
    // two give "by its.fits". The earlier file has to go before the next can be created.
    std::filesystem::remove(path);
    write(path, c.images);
    const Frame f = load_frame(path, c.hdu);
    ASSERT_TRUE(f.error.empty()) << f.error;
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    ASSERT_EQ(f.channels, c.channels);
    if (std::isnan(c.saturation))
      EXPECT_TRUE(std::isnan(f.saturation));
    else
      EXPECT_EQ(f.saturation, c.saturation);
    // In these cases the image to be read is the last of its list, so its type tells whether the
    // expected values were wrapped at 256.
    const bool bytes = c.images.back().bitpix == BYTE_IMG && c.hdu.empty();
    // A step of 37 samples 33 of the 1200 pixels in a plane. In the cube, plane 2 at i = 37 is
    // element 2437 and holds 259 + 200 = 459.
    for (long i = 0; i < c.width * c.height; i += 37)
      for (int p = 0; p < c.channels; ++p)
        EXPECT_EQ(f.pixels[static_cast<size_t>(p * c.width * c.height + i)], bytes ? std::fmod(value_at(i, p), 256.f) : value_at(i, p));
  }
  // The observation's cards, not the axes'.
  const std::string path = dir.path("cards.fits");
  write(path, {grey});
  const Frame f = load_frame(path);
  EXPECT_EQ(f.gain, 1.5);
  bool object = false;
  for (const auto& card : f.cards) {
    // A prefix test without the closing quote, since FITS pads short strings with blanks to eight
    // characters.
    object = object || card.rfind("OBJECT  = 'M 57", 0) == 0;
    EXPECT_NE(card.substr(0, 6), "CDELT1");
    EXPECT_NE(card.substr(0, 5), "NAXIS");
  }
  EXPECT_TRUE(object);
}

// Each 2 x 2 cell of the mosaic becomes one colour pixel, so 40 x 30 shrinks to 20 x 15. Pixel
// (row 1, column 2) comes from the cell at row 2, column 4: red is element 84 with 588, green the
// mean of 595 and 868, which is 731.5, and blue element 125 with 875.
TEST(FitsFrame, ABayerMosaicAndACompressedFrame) {
  TempDir dir;
  write(dir.path("bayer.fits"), {{{40, 30}, USHORT_IMG, {{"BAYERPAT", "RGGB"}}}});
  const Frame b = load_frame(dir.path("bayer.fits"));
  ASSERT_TRUE(b.error.empty()) << b.error;
  EXPECT_EQ(b.channels, 3);
  EXPECT_EQ(b.width, 20);
  EXPECT_EQ(b.height, 15);
  EXPECT_EQ(b.at(0, 1, 2), value_at(2 * 40 + 4, 0));                                            // red: the cell's first pixel
  EXPECT_EQ(b.at(1, 1, 2), 0.5f * (value_at(2 * 40 + 5, 0) + value_at(3 * 40 + 4, 0)));      // green: the mean of two
  EXPECT_EQ(b.at(2, 1, 2), value_at(3 * 40 + 5, 0));                                            // blue
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_NE(b.notes[0].find("Bayer mosaic (RGGB)"), std::string::npos);

  // Tile-compressed: decoded in the child, the same pixels.
  write(dir.path("packed.fits"), {{{40, 30}, LONG_IMG, {}, {}, true}});
  const Frame c = load_frame(dir.path("packed.fits"));
  ASSERT_TRUE(c.error.empty()) << c.error;
  ASSERT_EQ(c.width * c.height, 1200);
  for (long i = 0; i < 1200; ++i) ASSERT_EQ(c.pixels[static_cast<size_t>(i)], value_at(i, 0)) << i;
}

TEST(FitsFrame, BadFramesAreRefusedWithAReason) {
  TempDir dir;
  // A header that claims 100000 x 100000 pixels, with no data.
  std::string header;
  // FITS headers are cards of 80 characters in blocks of 2880 bytes, so the cards are padded one
  // by one and then the block as a whole.
  for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
                           "NAXIS1  =               100000", "NAXIS2  =               100000", "END"}) {
    std::string c(card);
    c.resize(80, ' ');
    header += c;
  }
  header.resize(2880, ' ');
  std::ofstream(dir.path("huge.fits"), std::ios::binary) << header;
  // A frame cut short.
  write(dir.path("cut.fits"), {{{400, 300}, FLOAT_IMG}});
  // Leaves 57600 bytes, while 400 x 300 floats alone need 480000.
  std::filesystem::resize_file(dir.path("cut.fits"), 2880 * 20);
  write(dir.path("spectrum.fits"), {{{500}, FLOAT_IMG}});
  write(dir.path("two.fits"), {{{40, 30}, FLOAT_IMG}});
  struct Case {
    std::string file, hdu, error;
  };
  // 100000 x 100000 is 10^10 samples, against a limit of 2^28. "two.fits" holds a single HDU,
  // number 0, so both the number 3 and the name SCI must miss.
  for (const Case& c : {Case{"huge.fits", "", "its image of 100000 x 100000 pixels is larger than a frame may be (268435456 samples)"},
                        Case{"cut.fits", "", "its image claims more pixels than the file holds (the file is truncated or damaged)"},
                        Case{"spectrum.fits", "", "it holds no 2-D image"},
                        Case{"two.fits", "3", "it has no HDU 3 (it has 1, numbered from 0)"},
                        Case{"two.fits", "SCI", "it has no HDU named SCI"}}) {
    SCOPED_TRACE(c.file + " " + c.hdu);
    const Frame f = load_frame(dir.path(c.file), c.hdu);
    EXPECT_EQ(f.error, c.error);
    EXPECT_TRUE(f.pixels.empty());
  }
}

}  // namespace
}  // namespace prismalux
