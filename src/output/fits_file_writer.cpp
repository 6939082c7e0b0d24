#include "output/fits_writer.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace prismalux {
namespace {

std::string fits_error(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();
  return text;
}

// A real keyword value in the shortest form that reads back the same.
std::string fits_real(double v) {
  std::string s = format_shortest(v);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.find('.') == std::string::npos) {
    const auto e = s.find('E');
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

void write_real_card(fitsfile* f, const char* key, double v, const char* comment, int* status) {
  char card[FLEN_CARD];
  std::snprintf(card, sizeof card, "%-8.8s= %20s / %s", key, fits_real(v).c_str(), comment);
  fits_write_record(f, card, status);
}

// The header of one image HDU for column `col` of `t`; the data are written
// afterwards, straight into the data unit.
void write_header(fitsfile* f, const SpectrumTable& t, double res, const char* name, const FitsHeader& header,
                  int* status) {
  long naxes[1] = {static_cast<long>(t.rows())};
  fits_create_img(f, DOUBLE_IMG, 1, naxes, status);
  fits_write_key(f, TSTRING, "CTYPE1", const_cast<char*>("Wavelength"), "Axis Type", status);
  fits_write_key(f, TSTRING, "CUNIT1", const_cast<char*>("Angstrom"), "Wavelength unit", status);
  write_real_card(f, "CDELT1", res, "Coordinate increment", status);
  long one = 1;
  fits_write_key(f, TLONG, "CRPIX1", &one, "Reference pixel", status);
  write_real_card(f, "CRVAL1", t.rows() ? t(0, 0) : 0.0, "Coordinate at reference pixel", status);
  fits_write_key(f, TSTRING, "SWCREATE", const_cast<char*>("prismaLux"), nullptr, status);
  fits_write_key(f, TSTRING, "EXTNAME", const_cast<char*>(name), "name of this HDU", status);
  // The observation's own cards, as the source file had them; a card that
  // is not valid FITS is left out.
  for (const auto& card : header.cards) {
    if (*status) break;
    int test = 0;
    char text[FLEN_CARD] = {};
    std::snprintf(text, sizeof text, "%.80s", card.c_str());
    fits_test_record(text, &test);
    if (test) {
      fits_clear_errmsg();
      continue;
    }
    fits_write_record(f, text, status);
  }
  if (!header.history.empty()) fits_write_history(f, header.history.c_str(), status);
}

// Writes column `col` as big-endian doubles at `offset` of `fd`.
std::string write_data(int fd, const SpectrumTable& t, Eigen::Index col, LONGLONG offset) {
  constexpr size_t kBlock = size_t{1} << 18;  // values per write
  std::vector<uint64_t> buf(std::min<size_t>(kBlock, static_cast<size_t>(t.rows())));
  const double* v = t.col(col).data();
  for (size_t at = 0, n = static_cast<size_t>(t.rows()); at < n;) {
    const size_t m = std::min(kBlock, n - at);
    std::memcpy(buf.data(), v + at, m * sizeof(double));
    for (size_t i = 0; i < m; ++i) buf[i] = __builtin_bswap64(buf[i]);
    const char* p = reinterpret_cast<const char*>(buf.data());
    size_t left = m * sizeof(double);
    off_t where = static_cast<off_t>(offset) + static_cast<off_t>(at * sizeof(double));
    while (left) {
      const ssize_t w = ::pwrite(fd, p, left, where);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::strerror(errno);
      }
      p += w, left -= static_cast<size_t>(w), where += w;
    }
    at += m;
  }
  return {};
}

}  // namespace

std::string write_fits(const SpectrumTable& t, double res, const FitsHeader& header, const std::string& path) {
  const int c = channel_count(t);
  const int hdus = std::min(c, 3);
  fitsfile* f = nullptr;
  int status = 0;
  // A disk file by its plain name: no extended-filename syntax. CFITSIO
  // writes the headers; the data units are filled afterwards in large
  // writes, which is several times faster than through its buffers.
  fits_create_diskfile(&f, path.c_str(), &status);
  const char* names[3] = {"Channel_1", "Channel_2", "Channel_3"};
  for (int h = 0; h < hdus && !status; ++h) write_header(f, t, res, c == 1 ? "Intensity" : names[h], header, &status);
  std::vector<LONGLONG> data_at(static_cast<size_t>(hdus));
  LONGLONG file_end = 0;
  for (int h = 0; h < hdus && !status; ++h) {
    LONGLONG head = 0;
    fits_movabs_hdu(f, h + 1, nullptr, &status);
    fits_get_hduaddrll(f, &head, &data_at[static_cast<size_t>(h)], &file_end, &status);
  }
  int close_status = 0;
  if (f) fits_close_file(f, &close_status);
  if (!status) status = close_status;
  if (status) return fits_error(status);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string failure;
  for (int h = 0; h < hdus && failure.empty() && t.rows() > 0; ++h)
    failure = write_data(fd, t, h + 1, data_at[static_cast<size_t>(h)]);
  // The last data unit ends with zeros up to the end of its 2880-byte block.
  if (failure.empty() && ::ftruncate(fd, static_cast<off_t>(file_end)) != 0) failure = std::strerror(errno);
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  return failure;
}

}  // namespace prismalux
