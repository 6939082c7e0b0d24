#include "output/fits_writer.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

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

void write_hdu(fitsfile* f, const SpectrumTable& t, Eigen::Index col, double res, const char* name, int* status) {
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
  if (t.rows() > 0)
    fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(t.rows()), const_cast<double*>(t.col(col).data()), status);
}

}  // namespace

std::string write_fits(const SpectrumTable& t, double res, const std::string& path) {
  const int c = channel_count(t);
  const int hdus = std::min(c, 3);
  fitsfile* f = nullptr;
  int status = 0;
  // A disk file by its plain name: no extended-filename syntax.
  fits_create_diskfile(&f, path.c_str(), &status);
  const char* names[3] = {"Channel_1", "Channel_2", "Channel_3"};
  for (int h = 0; h < hdus && !status; ++h) write_hdu(f, t, h + 1, res, c == 1 ? "Intensity" : names[h], &status);
  int close_status = 0;
  if (f) fits_close_file(f, &close_status);
  if (!status) status = close_status;
  return status ? fits_error(status) : std::string();
}

}  // namespace prismalux
