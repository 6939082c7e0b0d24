#include "support/fits_cards.h"

#include <fitsio.h>

namespace prismalux::testing {

std::vector<std::string> cards(const std::string& path, int hdu) {
  fitsfile* f = nullptr;
  int status = 0, n = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  fits_movabs_hdu(f, hdu, nullptr, &status);
  fits_get_hdrspace(f, &n, nullptr, &status);
  std::vector<std::string> out;
  char card[FLEN_CARD];
  for (int i = 1; i <= n; ++i) {
    fits_read_record(f, i, card, &status);
    out.emplace_back(card);
  }
  fits_close_file(f, &status);
  return out;
}

int hdu_count(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0, n = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  fits_get_num_hdus(f, &n, &status);
  fits_close_file(f, &status);
  return n;
}

}  // namespace prismalux::testing
