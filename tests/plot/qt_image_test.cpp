// Camera image files read as frames through Qt's image reader.
#include <QImage>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>

#include "fits/fits_library.h"
#include "input/frame_file.h"
#include "plot/qt_image.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::TempDir;


// A PNG whose header claims `w` x `h` pixels, with almost no data.
std::string png_claiming(uint32_t w, uint32_t h) {
  // Four bytes, highest first, as PNG stores its numbers: 100000 is 0x000186A0 and becomes 00 01
  // 86 A0.
  const auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The length counts the data alone, while the checksum runs over type and data together. Both
  // have to be right, or a reader could refuse the file as damaged before the claimed size
  // matters.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be(static_cast<uint32_t>(data.size())) + body + be(crc);
  };
  const std::string ihdr = be(w) + be(h) + std::string{8, 0, 0, 0, 0};  // 8-bit grey
  // The explicit length of 8 keeps the zero bytes of the IDAT data; built from the bare literal,
  // the string would end at the first of them.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         chunk("IEND", "");
}

TEST(ImageFrame, CameraImagesReadAsFramesRowZeroAtTheBottom) {
  TempDir dir;
  // Each grey value tells its column and row apart from its neighbours: x + 5 * y is at most 39 +
  // 145 = 184, so it fits a byte without wrapping.
  QImage grey(40, 30, QImage::Format_Grayscale8);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) grey.setPixel(x, y, qRgb(x + 5 * y, x + 5 * y, x + 5 * y));
  ASSERT_TRUE(grey.save(QString::fromStdString(dir.path("grey.png"))));
  QImage colour(40, 30, QImage::Format_RGB888);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) colour.setPixel(x, y, qRgb(x, y, 200));
  ASSERT_TRUE(colour.save(QString::fromStdString(dir.path("colour.bmp"))));
  ASSERT_TRUE(colour.save(QString::fromStdString(dir.path("colour.tif"))));
  QImage deep(40, 30, QImage::Format_Grayscale16);
  for (int y = 0; y < 30; ++y) {
    auto* row = reinterpret_cast<quint16*>(deep.scanLine(y));
    // Values reach 39029, far above 255, so a reader that cut the image down to 8 bits would fail
    // the checks below.
    for (int x = 0; x < 40; ++x) row[x] = static_cast<quint16>(1000 * x + y);
  }
  ASSERT_TRUE(deep.save(QString::fromStdString(dir.path("deep.tif"))));

  // The libraries the program loads at run time are linked here, so that
  // loading finds them.
  ASSERT_NE(prismalux_fits_library(), nullptr);
  const Frame g = load_frame(dir.path("grey.png"));
  ASSERT_TRUE(g.error.empty()) << g.error;
  // Decoded in the contained child as here.
  Frame here;
  // Reads the same file directly in this process; the pixels must equal those load_frame returned.
  prismalux_read_image(dir.path("grey.png").c_str(), false, &here);
  EXPECT_EQ(here.pixels, g.pixels);
  EXPECT_EQ(g.channels, 1);
  EXPECT_TRUE(g.gamma_encoded);
  EXPECT_EQ(g.saturation, 255);
  EXPECT_EQ(g.at(0, 29, 3), 3);        // the image's top row is the frame's last
  // Frame row 0 is image row 29, so column 3 holds 3 + 5 * 29 = 148.
  EXPECT_EQ(g.at(0, 0, 3), 3 + 5 * 29);
  for (const char* name : {"colour.bmp", "colour.tif"}) {
    SCOPED_TRACE(name);
    const Frame c = load_frame(dir.path(name));
    ASSERT_TRUE(c.error.empty()) << c.error;
    ASSERT_EQ(c.channels, 3);
    // Channels are in the order red, green, blue: at the image's top row, column 7, these are x =
    // 7, y = 0 and the constant 200.
    EXPECT_EQ(c.at(0, 29, 7), 7);
    EXPECT_EQ(c.at(1, 29, 7), 0);
    EXPECT_EQ(c.at(2, 29, 7), 200);
    EXPECT_EQ(c.at(1, 0, 7), 29);
  }
  const Frame d = load_frame(dir.path("deep.tif"));
  ASSERT_TRUE(d.error.empty()) << d.error;
  EXPECT_EQ(d.channels, 1);
  EXPECT_FALSE(d.gamma_encoded);
  EXPECT_EQ(d.saturation, 65535);
  // Frame row 29 is image row 0, where column 12 holds 1000 * 12 + 0, unscaled.
  EXPECT_EQ(d.at(0, 29, 12), 12000);
  // The sRGB curve undone on request.
  EXPECT_NEAR(load_frame(dir.path("grey.png"), {}, true).at(0, 0, 3), 255 * std::pow((148 / 255.0 + 0.055) / 1.055, 2.4), 1e-3);
}

TEST(ImageFrame, BadImagesAreRefusedWithAReason) {
  TempDir dir;
  QImage colour(64, 48, QImage::Format_RGB888);
  colour.fill(qRgb(10, 20, 30));
  ASSERT_TRUE(colour.save(QString::fromStdString(dir.path("whole.jpg")), "JPEG"));
  std::ifstream whole(dir.path("whole.jpg"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
  // The first half keeps the JPEG's start, so it is still recognised as one, but loses its end
  // marker.
  dir.write("cut.jpg", bytes.substr(0, bytes.size() / 2));
  // At one byte a pixel the claim comes to 10^10 bytes, over nine times the 1024 MiB limit, from a
  // file of well under a hundred bytes.
  dir.write("bomb.png", png_claiming(100000, 100000));
  dir.write("noise.png", "this is not a picture at all");
  // The uncut file must load, so that the refusal of its half is down to the cut.
  EXPECT_TRUE(load_frame(dir.path("whole.jpg")).error.empty());
  struct Case {
    const char* file;
    const char* error;
  };
  for (const Case& c : {Case{"cut.jpg", "the JPEG image is cut short (it does not end as a JPEG image does)"},
                        Case{"bomb.png", "its image of 100000 x 100000 pixels is larger than a frame may be (1024 MiB decoded)"},
                        Case{"noise.png", "not an image that can be read"}}) {
    const Frame f = load_frame(dir.path(c.file));
    // rfind with start 0 can match only at the very beginning: the error must start with this
    // text, and more may follow it.
    EXPECT_EQ(f.error.rfind(c.error, 0), 0u) << c.file << ": " << f.error;
    EXPECT_TRUE(f.pixels.empty());
  }
}

}  // namespace
}  // namespace prismalux
