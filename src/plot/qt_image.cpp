// Camera image files (PNG, JPEG, TIFF, BMP) read with Qt's image reader, as
// frames: grey images as one channel, colour images as three, the rows
// turned so that row 0 is the bottom one as in FITS.
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <cctype>
#include <cmath>
#include <string>

#include "plot/qt_image.h"

namespace {

// The sRGB curve undone: a value of 0..1 as the light it encodes.
double linear_from_srgb(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Whether the open file ends as a JPEG image does (the end-of-image marker).
bool ends_as_jpeg(QFile& file) {
  const qint64 size = file.size();
  if (size < 2 || !file.seek(size - 2)) return false;
  const QByteArray end = file.read(2);
  const bool ok = end.size() == 2 && static_cast<unsigned char>(end[0]) == 0xFF && static_cast<unsigned char>(end[1]) == 0xD9;
  return file.seek(0) && ok;
}

}  // namespace

extern "C" void prismalux_read_image(const char* file, bool linear, prismalux::Frame* out) {
  using prismalux::Frame;
  Frame& f = *out;
  const std::string path(file);
  constexpr int kLimitMiB = 1024;
  QImageReader::setAllocationLimit(kLimitMiB);
  // One open file, checked and decoded.
  QFile image_file(QString::fromStdString(path));
  if (!image_file.open(QIODevice::ReadOnly)) {
    f.error = "cannot be opened (" + image_file.errorString().toStdString() + ")";
    return;
  }
  // A JPEG (by its first bytes or its name) must end as one: checked on the
  // open file before the reader takes it.
  std::string lower = path;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const QByteArray start = image_file.peek(2);
  const bool jpeg = (start.size() == 2 && static_cast<unsigned char>(start[0]) == 0xFF &&
                     static_cast<unsigned char>(start[1]) == 0xD8) ||
                    lower.ends_with(".jpg") || lower.ends_with(".jpeg");
  if (jpeg && !ends_as_jpeg(image_file)) {
    f.error = "the JPEG image is cut short (it does not end as a JPEG image does)";
    return;
  }
  QImageReader reader(&image_file);
  if (!reader.canRead()) {
    f.error = "not an image that can be read (" + reader.errorString().toStdString() + ")";
    return;
  }
  const QSize size = reader.size();
  const long long pixels = static_cast<long long>(size.width()) * size.height();
  // The size from the header, before anything is decoded: an image that
  // claims more than may be taken is refused by its size.
  if (size.isValid() && (pixels * 8 > (static_cast<long long>(kLimitMiB) << 20) || 3 * pixels > prismalux::kMaxFrameSamples)) {
    f.error = "its image of " + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
              " pixels is larger than a frame may be (" + std::to_string(kLimitMiB) + " MiB decoded)";
    return;
  }
  QImage image = reader.read();
  if (image.isNull()) {
    f.error = "the image cannot be decoded (" + reader.errorString().toStdString() + ")";
    return;
  }
  const bool deep = image.depth() > 32 || image.format() == QImage::Format_Grayscale16;
  const bool grey = image.isGrayscale();
  const long w = image.width(), h = image.height();
  f.width = w, f.height = h, f.channels = grey ? 1 : 3;
  f.gamma_encoded = !deep && !linear;
  const double top = deep ? 65535 : 255;
  f.saturation = top;
  f.pixels.resize(static_cast<size_t>(w * h * f.channels));
  const auto put = [&](int c, long y, long x, double v) {
    if (linear) v = top * linear_from_srgb(v / top);
    f.pixels[static_cast<size_t>((c * h + (h - 1 - y)) * w + x)] = static_cast<float>(v);
  };
  if (grey && deep) {
    image = image.convertToFormat(QImage::Format_Grayscale16);
    for (long y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const quint16*>(image.constScanLine(static_cast<int>(y)));
      for (long x = 0; x < w; ++x) put(0, y, x, row[x]);
    }
  } else if (grey) {
    image = image.convertToFormat(QImage::Format_Grayscale8);
    for (long y = 0; y < h; ++y) {
      const uchar* row = image.constScanLine(static_cast<int>(y));
      for (long x = 0; x < w; ++x) put(0, y, x, row[x]);
    }
  } else if (deep) {
    image = image.convertToFormat(QImage::Format_RGBX64);
    for (long y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const QRgba64*>(image.constScanLine(static_cast<int>(y)));
      for (long x = 0; x < w; ++x) put(0, y, x, row[x].red()), put(1, y, x, row[x].green()), put(2, y, x, row[x].blue());
    }
  } else {
    image = image.convertToFormat(QImage::Format_RGB888);
    for (long y = 0; y < h; ++y) {
      const uchar* row = image.constScanLine(static_cast<int>(y));
      for (long x = 0; x < w; ++x) put(0, y, x, row[3 * x]), put(1, y, x, row[3 * x + 1]), put(2, y, x, row[3 * x + 2]);
    }
  }
}
