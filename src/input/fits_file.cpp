#include "input/fits_library.h"
#include "input/fits_reader.h"
#include "output/fits_writer.h"

#include <fitsio.h>

#include <cmath>
#include <limits>

namespace prismalux {
namespace {

constexpr long kMinSamples = 100;

struct Hdu {
  int number;
  LONGLONG length;
};

std::optional<double> read_double_key(fitsfile* f, const char* key, int* status) {
  double v = 0;
  fits_read_key(f, TDOUBLE, key, &v, nullptr, status);
  if (*status == KEY_NO_EXIST || *status == VALUE_UNDEFINED) {
    *status = 0;
    fits_clear_errmsg();
    return std::nullopt;
  }
  return v;
}

}  // namespace

FitsSpectrum read_fits_spectrum(const std::string& path) {
  FitsSpectrum out;
  fitsfile* f = nullptr;
  int status = 0;
  // A disk file by its plain name: no extended-filename syntax.
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  const char* phase = "not a readable FITS file";
  if (!status) phase = "a damaged FITS header";
  std::vector<Hdu> accepted;
  int hdus = 0;
  if (!status) fits_get_num_hdus(f, &hdus, &status);
  for (int i = 1; i <= hdus && !status; ++i) {
    int type = 0;
    fits_movabs_hdu(f, i, &type, &status);
    if (status || type != IMAGE_HDU) continue;
    int naxis = 0;
    fits_get_img_dim(f, &naxis, &status);
    if (status || naxis != 1) continue;  // 2-D images, and HDUs without data
    LONGLONG length = 0;
    fits_get_img_sizell(f, 1, &length, &status);
    if (status || length < kMinSamples) continue;
    if (!accepted.empty() && length != accepted.front().length) {
      out.notes.push_back("HDU " + std::to_string(i) + " has " + std::to_string(length) + " samples, not " +
                          std::to_string(accepted.front().length) + ": passed over");
      continue;
    }
    accepted.push_back({i, length});
    if (!out.scale) {
      const auto cdelt = read_double_key(f, "CDELT1", &status);
      if (cdelt && *cdelt > 0) {
        // Missing CRVAL1 and CRPIX1 take the FITS standard's default 0.
        LinearScale scale;
        scale.cdelt = *cdelt;
        scale.crval = read_double_key(f, "CRVAL1", &status).value_or(0.0);
        scale.crpix = read_double_key(f, "CRPIX1", &status).value_or(0.0);
        if (std::isfinite(scale.crval) && std::isfinite(scale.crpix) && std::isfinite(scale.cdelt))
          out.scale = scale;
      }
    }
  }
  if (!status && !accepted.empty()) {
    phase = "the image data are incomplete (the file is truncated or damaged)";
    const Eigen::Index n = static_cast<Eigen::Index>(accepted.front().length);
    out.table = new_table(n, static_cast<Eigen::Index>(accepted.size()) + 1);
    out.table.col(0) = Eigen::VectorXd::LinSpaced(n, 0, static_cast<double>(n - 1));
    for (size_t k = 0; k < accepted.size() && !status; ++k) {
      fits_movabs_hdu(f, accepted[k].number, nullptr, &status);
      // Undefined pixels of integer images (BLANK) become NaN; floating-point
      // images hold NaN for them already.
      int bitpix = 0;
      fits_get_img_equivtype(f, &bitpix, &status);
      double null_value = bitpix < 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
      int any_null = 0;
      fits_read_img(f, TDOUBLE, 1, n, &null_value, out.table.col(static_cast<Eigen::Index>(k) + 1).data(),
                    &any_null, &status);
    }
  }
  if (f) {
    int close_status = 0;
    fits_close_file(f, &close_status);
  }
  if (status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    out.error = std::string(phase) + " (" + text + ")";
    out.table.resize(0, 0);
    out.scale.reset();
  }
  return out;
}

}  // namespace prismalux

const prismalux::FitsLibrary* prismalux_fits_library() {
  static const prismalux::FitsLibrary lib{prismalux::read_fits_spectrum, prismalux::write_fits};
  return &lib;
}
