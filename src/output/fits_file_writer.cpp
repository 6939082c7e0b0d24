#include "output/fits_writer.h"

#include "base/parallel.h"
#include "base/text.h"
#include "base/signals.h"
#include "fits/fits_isolation.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <array>
#include <span>
#include <new>
#include <optional>
#include <system_error>
#include <shared_mutex>
#include <thread>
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

// The keywords of one image HDU of `t` after those of fits_create_img.
void write_header(fitsfile* f, const SpectrumTable& t, double res, const char* name, const FitsHeader& header,
                  int* status) {
  if (!header.positions) {
    fits_write_key(f, TSTRING, "CTYPE1", const_cast<char*>("Wavelength"), "Axis Type", status);
    fits_write_key(f, TSTRING, "CUNIT1", const_cast<char*>("Angstrom"), "Wavelength unit", status);
    write_real_card(f, "CDELT1", res, "Coordinate increment", status);
    long one = 1;
    fits_write_key(f, TLONG, "CRPIX1", &one, "Reference pixel", status);
    write_real_card(f, "CRVAL1", t.rows() ? t(0, 0) : 0.0, "Coordinate at reference pixel", status);
  }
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
    char key[9] = {};
    std::memcpy(key, text, 8);
    for (int k = 7; k >= 0 && key[k] == ' '; --k) key[k] = 0;
    if (!test && std::strcmp(key, "HIERARCH") != 0 && key[0]) fits_test_keyword(key, &test);
    if (test) {
      fits_clear_errmsg();
      continue;
    }
    fits_write_record(f, text, status);
  }
  if (!header.history.empty()) fits_write_history(f, header.history.c_str(), status);
}

// The binary table NOISE of `noise` (one column per channel) as the bytes
// of one HDU, made in memory by CFITSIO.
std::string noise_table(const Eigen::MatrixXd& noise, int* status) {
  std::shared_lock lock(fits_library_calls());
  void* mem = nullptr;
  size_t size = 0;
  fitsfile* f = nullptr;
  fits_create_memfile(&f, &mem, &size, 0, std::realloc, status);
  fits_create_img(f, BYTE_IMG, 0, nullptr, status);
  const int cols = static_cast<int>(noise.cols());
  std::vector<std::string> names;
  for (int c = 0; c < cols; ++c) names.push_back(cols == 1 ? "NOISE" : "NOISE_" + std::to_string(c + 1));
  std::vector<char*> ttype, tform;
  for (auto& n : names) ttype.push_back(n.data()), tform.push_back(const_cast<char*>("1D"));
  fits_create_tbl(f, BINARY_TBL, static_cast<LONGLONG>(noise.rows()), cols, ttype.data(), tform.data(), nullptr, "NOISE",
                  status);
  fits_write_comment(f, "The standard error of each sample of the image of the same channel.", status);
  for (int c = 0; c < cols && !*status; ++c) {
    std::vector<double> column(noise.col(c).data(), noise.col(c).data() + noise.rows());
    fits_write_col(f, TDOUBLE, c + 1, 1, 1, static_cast<LONGLONG>(column.size()), column.data(), status);
  }
  std::string bytes;
  LONGLONG head = 0, data = 0, end = 0;
  fits_flush_file(f, status);
  fits_get_hduaddrll(f, &head, &data, &end, status);
  if (!*status && mem && end <= static_cast<LONGLONG>(size)) bytes.assign(static_cast<char*>(mem) + head, static_cast<size_t>(end - head));
  int ignored = 0;
  if (f) fits_close_file(f, &ignored);
  std::free(mem);
  return bytes;
}

constexpr size_t kBlock = 2880;  // FITS files are made of blocks of this many bytes

size_t whole_blocks(size_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// The header of one HDU, as CFITSIO writes it: all its cards up to END, and
// blanks up to the end of the block. CFITSIO makes it in memory for an image
// of one sample; the card of the image's length then says `rows`. (A file
// written through CFITSIO would first be filled with zeros wherever a later
// HDU's header goes beyond the end of the file, which doubles the work.)
std::string header_block(const SpectrumTable& t, double res, const char* name, const FitsHeader& header,
                         bool primary, int* status) {
  std::shared_lock lock(fits_library_calls());
  void* mem = nullptr;
  size_t size = 0;
  fitsfile* f = nullptr;
  fits_create_memfile(&f, &mem, &size, 0, std::realloc, status);
  long one[1] = {1};
  if (!primary) fits_create_img(f, BYTE_IMG, 0, nullptr, status);
  fits_create_img(f, DOUBLE_IMG, 1, one, status);
  write_header(f, t, res, name, header, status);
  char* cards = nullptr;
  int n = 0;
  if (!*status) fits_hdr2str(f, 0, nullptr, 0, &cards, &n, status);
  std::string block;
  if (!*status) {
    block.assign(cards, static_cast<size_t>(n) * 80);
    char length[FLEN_CARD] = {}, comment[FLEN_COMMENT] = {}, value[FLEN_VALUE] = {};
    fits_read_key(f, TSTRING, "NAXIS1", value, comment, status);
    std::snprintf(value, sizeof value, "%ld", static_cast<long>(t.rows()));
    fits_make_key("NAXIS1", value, comment, length, status);
    for (size_t at = 0; at < block.size() && !*status; at += 80) {
      if (block.compare(at, 9, "NAXIS1  =") != 0) continue;
      std::string card(length);
      card.resize(80, ' ');
      block.replace(at, 80, card);
      break;
    }
    block.resize(whole_blocks(block.size()), ' ');  // the cards end with END
  }
  int ignored = 0;
  if (cards) fits_free_memory(cards, &ignored);
  if (f) fits_close_file(f, &ignored);
  std::free(mem);
  return block;
}

// Writes `bytes` at `offset` of `fd`.
std::string write_at(int fd, const char* p, size_t bytes, off_t offset) {
  while (bytes) {
    const ssize_t w = ::pwrite(fd, p, bytes, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    p += w, bytes -= static_cast<size_t>(w), offset += w;
  }
  return {};
}

}  // namespace

std::string write_fits(const SpectrumTable& t, double res, const FitsHeader& header, int fd) {
  const int c = channel_count(t);
  const int hdus = header.every_channel ? c : std::min(c, 3);
  int status = 0;
  std::vector<std::string> headers;
  for (int h = 0; h < hdus && !status; ++h)
    headers.push_back(
        header_block(t, res, c == 1 ? "Intensity" : ("Channel_" + std::to_string(h + 1)).c_str(), header, h == 0, &status));
  const std::string table = header.noise.size() ? noise_table(header.noise, &status) : std::string();
  if (status) return fits_error(status);

  // Each HDU: its header, then the big-endian doubles, zeros up to the end
  // of the block.
  const size_t data_bytes = whole_blocks(static_cast<size_t>(t.rows()) * sizeof(double));
  std::vector<size_t> data_at;
  size_t end = 0;
  for (const auto& h : headers) {
    data_at.push_back(end + h.size());
    end += h.size() + data_bytes;
  }
  std::string failure;
  if (::ftruncate(fd, static_cast<off_t>(end + table.size())) != 0) failure = std::strerror(errno);
  if (failure.empty() && !table.empty()) failure = write_at(fd, table.data(), table.size(), static_cast<off_t>(end));
  for (size_t h = 0; h < headers.size() && failure.empty(); ++h)
    failure = write_at(fd, headers[h].data(), headers[h].size(), static_cast<off_t>(data_at[h] - headers[h].size()));

  // The data, in pieces that two threads byte-swap and write side by side.
  constexpr Eigen::Index kPiece = Eigen::Index{1} << 16;  // values
  std::vector<std::pair<int, Eigen::Index>> pieces;      // HDU, first row
  for (int h = 0; h < hdus; ++h)
    for (Eigen::Index r = 0; r < t.rows(); r += kPiece) pieces.emplace_back(h, r);
  std::array<std::string, 2> errors;
  const auto fill = [&](size_t worker) {
    std::vector<uint64_t> buf(static_cast<size_t>(std::min(kPiece, t.rows())));
    for (size_t k = worker; k < pieces.size() && errors[worker].empty(); k += 2) {
      if (stop_requested()) {
        errors[worker] = "stopped";
        break;
      }
      const auto [h, r] = pieces[k];
      const size_t n = static_cast<size_t>(std::min(kPiece, t.rows() - r));
      std::memcpy(buf.data(), t.col(h + 1).data() + r, n * sizeof(double));
      for (size_t i = 0; i < n; ++i) buf[i] = __builtin_bswap64(buf[i]);
      errors[worker] = write_at(fd, reinterpret_cast<const char*>(buf.data()), n * sizeof(double),
                                static_cast<off_t>(data_at[static_cast<size_t>(h)] + static_cast<size_t>(r) * 8));
    }
  };
  if (failure.empty()) {
    // Two workers for more than one piece (run_parts does a worker whose
    // thread cannot start here; not enough memory comes back as bad_alloc).
    run_parts(pieces.size() > 1 ? 2 : 1, fill);
    failure = errors[0].empty() ? errors[1] : errors[0];
  }
  return failure;
}

}  // namespace prismalux
