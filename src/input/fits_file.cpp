#include "fits/fits_isolation.h"
#include "fits/fits_library.h"
#include "input/fits_reader.h"
#include "input/fits_structure.h"
#include "input/fits_cards.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace prismalux {
namespace {

constexpr long kMinSamples = 100;

struct Hdu {
  int number;
  LONGLONG length;
};

// A real keyword's value: missing (nullopt), or a number; `unreadable` is
// set for a value that is there but not a finite number (NaN, 1e999, text).
std::optional<double> read_double_key(fitsfile* f, const char* key, int* status, bool* unreadable = nullptr) {
  double v = 0;
  fits_read_key(f, TDOUBLE, key, &v, nullptr, status);
  if (*status == KEY_NO_EXIST || *status == VALUE_UNDEFINED) {
    *status = 0;
    fits_clear_errmsg();
    return std::nullopt;
  }
  if (*status || !std::isfinite(v)) {
    *status = 0;
    fits_clear_errmsg();
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
  return v;
}

std::string read_string_key(fitsfile* f, const char* key, int* status) {
  char v[FLEN_VALUE] = {};
  fits_read_key(f, TSTRING, key, v, nullptr, status);
  if (*status) {
    *status = 0;
    fits_clear_errmsg();
    return {};
  }
  return v;
}

std::string lower_trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Å per unit of CUNIT1 in its usual spellings; nullopt for a unit that is
// not a length known here.
std::optional<double> angstrom_per_unit(const std::string& unit) {
  std::string u = lower_trimmed(unit);
  if (u.size() > 1 && u.back() == 's') u.pop_back();  // plurals
  if (u == "angstrom" || u == "angstroem" || u == "a" || u == "aa" || u == "\xc3\xa5" || u == "0.1 nm") return 1.0;
  if (u == "nm" || u == "nanometer" || u == "nanometre") return 10.0;
  if (u == "um" || u == "micron" || u == "micrometer" || u == "micrometre" || u == "\xc2\xb5m" || u == "\xce\xbcm")
    return 1e4;
  if (u == "mm" || u == "millimeter" || u == "millimetre") return 1e7;
  if (u == "cm" || u == "centimeter" || u == "centimetre") return 1e8;
  if (u == "m" || u == "meter" || u == "metre") return 1e10;
  if (u == "pm" || u == "picometer" || u == "picometre") return 0.01;
  return std::nullopt;
}

// The WCS standard's spectral axes that are not wavelengths: frequency,
// energy, wavenumber, velocities, redshift.
bool not_a_wavelength_axis(const std::string& ctype) {
  std::string t = ctype;
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* kind : {"FREQ", "ENER", "WAVN", "VRAD", "VOPT", "ZOPT", "VELO", "BETA"})
    if (t.rfind(kind, 0) == 0 && (t.size() == 4 || t[4] == '-' || t[4] == ' ')) return true;
  return false;
}

// The wavelength scale of the current HDU, when it has a step > 0 (CD1_1,
// else CDELT1) and describes finite wavelengths; a step < 0 sets `falling`. Why a scale in the file is
// not offered, or how it is read, goes to `note`.
std::optional<WavelengthScale> read_scale(fitsfile* f, Eigen::Index n, int axis, int* status, std::string& note,
                                          bool& falling) {
  const std::string a = std::to_string(axis);
  const auto key = [&](const char* name) { return std::string(name) + a; };
  bool bad_step = false, bad_val = false, bad_pix = false;
  auto step = read_double_key(f, ("CD" + a + "_" + a).c_str(), status, &bad_step);
  if (!step && !bad_step) step = read_double_key(f, key("CDELT").c_str(), status, &bad_step);
  if (bad_step) note = "the wavelength step (CD1_1 or CDELT1) is not a number, so no wavelength scale is offered.";
  if (step && *step < 0 && std::isfinite(*step)) falling = true;
  if (!step || !(*step > 0)) return std::nullopt;
  // Missing CRVAL1 and CRPIX1 take the FITS standard's default 0.
  WavelengthScale scale;
  scale.cdelt = *step;
  scale.crval = read_double_key(f, key("CRVAL").c_str(), status, &bad_val).value_or(0.0);
  scale.crpix = read_double_key(f, key("CRPIX").c_str(), status, &bad_pix).value_or(0.0);
  if (bad_val || bad_pix) {
    note = key(bad_val ? "CRVAL" : "CRPIX") + " is not a number, so no wavelength scale is offered.";
    return std::nullopt;
  }
  std::string ctype = read_string_key(f, key("CTYPE").c_str(), status);
  while (!ctype.empty() && ctype.back() == ' ') ctype.pop_back();
  if (not_a_wavelength_axis(ctype)) {
    note = key("CTYPE") + " = '" + ctype + "' is not a wavelength axis, so no wavelength scale is offered.";
    return std::nullopt;
  }
  const std::string cunit = read_string_key(f, key("CUNIT").c_str(), status);
  if (const auto per = angstrom_per_unit(cunit)) {
    scale.to_angstrom = *per;
  } else if (!lower_trimmed(cunit).empty()) {
    note = key("CUNIT") + " = '" + cunit + "' is not a length unit known here: the scale is taken as Angstrom.";
  }
  const auto dc_flag = read_double_key(f, "DC-FLAG", status);
  if (ctype.size() >= 4 && ctype.compare(ctype.size() - 4, 4, "-LOG") == 0)
    scale.kind = WavelengthScale::Kind::Log;
  else if (dc_flag && *dc_flag == 1)
    scale.kind = WavelengthScale::Kind::Log10;
  if (scale.kind == WavelengthScale::Kind::Log && !(scale.crval > 0)) return std::nullopt;
  // log10 wavelengths written without CTYPE1 and CUNIT1 (archive templates):
  // "Angstrom" below 100 that are 1000 to 100 000 Å as powers of ten.
  if (scale.kind == WavelengthScale::Kind::Linear && ctype.empty() && lower_trimmed(cunit).empty()) {
    const double first = scale.at(0), last = scale.at(std::max<Eigen::Index>(n - 1, 0));
    const auto optical = [](double v) { return v >= 3 && v <= 5; };  // log10 of 1000 ... 100 000 Å
    if (first < 100 && last < 100 && optical(first) && optical(last)) scale.kind = WavelengthScale::Kind::Log10;
  }
  const double first = scale.at(0), last = scale.at(std::max<Eigen::Index>(n - 1, 0));
  if (!std::isfinite(first) || !std::isfinite(last) || !std::isfinite(scale.mean_step(n))) return std::nullopt;
  return scale;
}

// Keywords that describe the data layout, the wavelength axis or the file
// itself rather than the observation: not carried over to a new file.
bool describes_layout(const std::string& key) {
  static const char* const exact[] = {
      "SIMPLE",   "BITPIX",   "EXTEND",   "XTENSION", "PCOUNT",   "GCOUNT",   "EXTNAME",  "EXTVER",   "EXTLEVEL",
      "BSCALE",   "BZERO",    "BLANK",    "DATAMIN",  "DATAMAX",  "CHECKSUM", "DATASUM",  "INHERIT",  "NEXTEND",
      "END",      "DATE",     "SWCREATE", "WCSAXES",  "WCSNAME",  "WCSDIM",   "DC-FLAG",  "SPECSYS",  "SSYSOBS",
      "SSYSSRC",  "VELOSYS",  "RESTFRQ",  "RESTWAV",  "LONPOLE",  "LATPOLE",  "TFIELDS",  "THEAP",    "ZIMAGE",
      "ZCMPTYPE", "ZBITPIX",  "ZNAXIS",   "ZSIMPLE",  "ZTENSION", "ZEXTEND",  "ZBLOCKED", "ZPCOUNT",  "ZGCOUNT",
      "ZHECKSUM", "ZDATASUM", "ZQUANTIZ", "ZDITHER0", "LTV1",     "LTM1_1",   "APNUM1",   "LONGSTRN", "GROUPS",
  };
  for (const char* k : exact)
    if (key == k) return true;
  // Indexed keywords of the axes, the world coordinates and table columns.
  static const char* const prefixes[] = {"NAXIS", "CTYPE", "CUNIT", "CDELT", "CRPIX", "CRVAL", "CROTA", "CRDER",
                                         "CSYER", "CD1_",  "CD2_",  "PC1_",  "PC2_",  "PV1_",  "PS1_",  "WAT",
                                         "LTV",   "LTM",   "DCLOG", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL",  "TTYPE",
                                         "TFORM", "TUNIT", "TDIM",  "TNULL", "TSCAL", "TZERO", "TDISP"};
  for (const char* pre : prefixes)
    if (key.rfind(pre, 0) == 0) return true;
  return false;
}

// A keyword's name: the first 8 characters, or a HIERARCH keyword's whole name.
std::string keyword_of(const std::string& card) {
  std::string key = card.substr(0, 8);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  if (key != "HIERARCH") return key;
  const auto eq = card.find('=', 8);
  std::string name = card.substr(8, eq == std::string::npos ? std::string::npos : eq - 8);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  return "HIERARCH " + name;
}

// A card a FITS file may hold: printable ASCII, and a keyword of upper-case
// letters, digits, '-' and '_' (blanks only after it).
bool valid_card(const std::string& card, const std::string& key) {
  for (const char c : card)
    if (c < 32 || c > 126) return false;
  if (key.rfind("HIERARCH ", 0) == 0) return key.size() > 9;
  if (key.empty()) return card.find_first_not_of(' ') == std::string::npos;  // a blank card
  for (const char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// A string value continued on CONTINUE cards ends in "&'".
bool continues(const std::string& card) {
  const auto quote = card.find('\'', 10);
  if (quote == std::string::npos) return false;
  if (card.compare(0, 8, "CONTINUE") != 0 && card.compare(8, 2, "= ") != 0) return false;
  // The closing quote: the next one that is not doubled.
  size_t i = quote + 1;
  while (i < card.size()) {
    if (card[i] == '\'' && i + 1 < card.size() && card[i + 1] == '\'') i += 2;
    else if (card[i] == '\'') break;
    else ++i;
  }
  return i < card.size() && i > 0 && card[i - 1] == '&';
}

// The cards of the current HDU that describe the observation, in file order,
// appended to `units`: each unit is a card and the CONTINUE cards of its
// long string. A CONTINUE card without a long string before it is left out.
void observation_cards(fitsfile* f, std::vector<std::vector<std::string>>& units, int* status) {
  char* header = nullptr;
  int nkeys = 0;
  const int compressed = fits_is_compressed_image(f, status);
  if (compressed)
    fits_convert_hdr2str(f, 0, nullptr, 0, &header, &nkeys, status);
  else
    fits_hdr2str(f, 0, nullptr, 0, &header, &nkeys, status);
  if (*status) {
    // No cards rather than no spectrum.
    *status = 0;
    fits_clear_errmsg();
    return;
  }
  bool open_string = false;  // the last unit kept ends in a continued string
  for (int i = 0; i < nkeys; ++i) {
    std::string card(header + 80 * i, 80);
    const std::string key = keyword_of(card);
    if (key == "CONTINUE") {
      if (open_string && valid_card(card, key)) {
        units.back().push_back(card);
        open_string = continues(card);
      }
      continue;
    }
    open_string = false;
    bool keep = !key.empty() && valid_card(card, key) && !describes_layout(key);
    // The two lines every FITS writer puts in front of its files.
    if (key == "COMMENT" && (card.find("FITS (Flexible Image Transport System) format") != std::string::npos ||
                             card.find("and Astrophysics', volume 376, page 35") != std::string::npos))
      keep = false;
    if (!keep) continue;
    units.push_back({card});
    open_string = continues(card);
  }
  int ignored = 0;
  fits_free_memory(header, &ignored);
}

// "B1950.0", "J2000", "1950" as a year; nullopt otherwise. `besselian` says
// whether it was a B equinox.
std::optional<double> equinox_year(const std::string& card, bool& besselian) {
  std::string v = card.substr(10);
  const auto slash = v.find('/', v.find('\'') == std::string::npos ? 0 : v.rfind('\'') + 1);
  if (slash != std::string::npos) v.erase(slash);
  v.erase(std::remove(v.begin(), v.end(), '\''), v.end());
  v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
  besselian = !v.empty() && (v[0] == 'B' || v[0] == 'b');
  if (!v.empty() && (v[0] == 'B' || v[0] == 'b' || v[0] == 'J' || v[0] == 'j')) v.erase(0, 1);
  char* end = nullptr;
  const double year = std::strtod(v.c_str(), &end);
  if (v.empty() || *end || !std::isfinite(year)) return std::nullopt;
  return year;
}

std::string card_of(const std::string& key, const std::string& value, const std::string& comment) {
  char text[81];
  // Strings begin in column 11, numbers end in column 30.
  std::snprintf(text, sizeof text, value.front() == '\'' ? "%-8.8s= %-20s%s%s" : "%-8.8s= %20s%s%s", key.c_str(),
                value.c_str(), comment.empty() ? "" : " / ", comment.c_str());
  std::string card(text);
  card.resize(80, ' ');
  return card;
}

// The cards to carry into a new file: one unit per keyword (a later one,
// the spectrum's own HDU's, replaces the primary header's; COMMENT and
// HISTORY all kept), EQUINOX as a number (with RADESYS 'FK4' for a B
// equinox), EPOCH as EQUINOX, and LONGSTRN when long strings are carried.
std::vector<std::string> carried_cards(const std::vector<std::vector<std::string>>& units) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < units.size(); ++i) last[keyword_of(units[i].front())] = i;
  std::vector<const std::vector<std::string>*> kept;
  for (size_t i = 0; i < units.size(); ++i) {
    const std::string key = keyword_of(units[i].front());
    if (key == "COMMENT" || key == "HISTORY" || last[key] == i) kept.push_back(&units[i]);
  }
  std::vector<std::string> cards;
  const bool has_equinox = last.count("EQUINOX") > 0, has_radesys = last.count("RADESYS") > 0;
  bool long_strings = false;
  for (const auto* unit : kept) long_strings = long_strings || unit->size() > 1;
  if (long_strings) cards.push_back(card_of("LONGSTRN", "'OGIP 1.0'", "The OGIP long string convention is used"));
  for (const auto* unit : kept) {
    const std::string key = keyword_of(unit->front());
    if (key == "EQUINOX" || key == "EPOCH") {
      if (key == "EPOCH" && has_equinox) continue;
      bool besselian = false;
      const auto year = equinox_year(unit->front(), besselian);
      if (!year) continue;
      char value[32];
      std::snprintf(value, sizeof value, "%.1f", *year);
      cards.push_back(card_of("EQUINOX", value, "equinox of the coordinates (years)"));
      if (besselian && !has_radesys) cards.push_back(card_of("RADESYS", "'FK4'", "B equinox: FK4 frame"));
      continue;
    }
    cards.insert(cards.end(), unit->begin(), unit->end());
  }
  return cards;
}

// One line on what the file holds, for a file with tables and no usable image.
std::string describe_hdus(fitsfile* f, int hdus, bool& has_tables) {
  std::string text;
  bool explain = false;  // tables, or 1-D images too short to be spectra
  for (int i = 1; i <= hdus; ++i) {
    int status = 0, type = 0;
    fits_movabs_hdu(f, i, &type, &status);
    if (status) break;
    std::string what;
    if (type == BINARY_TBL || type == ASCII_TBL) {
      explain = true;
      has_tables = true;
      long rows = 0;
      int cols = 0;
      fits_get_num_rows(f, &rows, &status);
      fits_get_num_cols(f, &cols, &status);
      const std::string name = read_string_key(f, "EXTNAME", &status);
      what = std::string(type == BINARY_TBL ? "a binary table" : "an ASCII table") +
             (name.empty() ? "" : " \"" + name + "\"") + " of " + std::to_string(cols) + " columns and " +
             std::to_string(rows) + " rows";
    } else {
      int naxis = 0;
      fits_get_img_dim(f, &naxis, &status);
      long axes[9] = {};
      fits_get_img_size(f, std::min(naxis, 9), axes, &status);
      if (naxis == 0) {
        what = "no data";
      } else {
        // A 1-D image too short to be a spectrum is worth the explanation.
        explain = explain || (naxis == 1 && axes[0] < kMinSamples);
        what = "a " + std::to_string(naxis) + "-D image of ";
        for (int k = 0; k < std::min(naxis, 9); ++k) what += (k ? " x " : "") + std::to_string(axes[k]);
        if (naxis == 1) what += " samples";
      }
    }
    fits_clear_errmsg();
    text += (text.empty() ? "" : ", ") + ("HDU " + std::to_string(i) + ": " + what);
  }
  if (!explain) return {};
  return "This file holds " + text + "; spectra are read from 1-D images of at least 100 samples.";
}

}  // namespace

std::vector<std::string> observation_cards_of(fitsfile* f, const std::vector<int>& hdus, int* status) {
  std::vector<std::vector<std::string>> units;
  for (const int h : hdus) {
    fits_movabs_hdu(f, h, nullptr, status);
    if (!*status) observation_cards(f, units, status);
  }
  return carried_cards(units);
}

// The file read by the FITS library in this process.
static FitsSpectrum read_here(const std::string& path) {
  FitsSpectrum out;
  fitsfile* f = nullptr;
  int status = 0;
  // A disk file by its plain name: no extended-filename syntax.
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  const char* phase = "not a readable FITS file";
  if (!status) phase = "a damaged FITS header";
  std::vector<Hdu> accepted;
  std::vector<std::vector<std::string>> units;
  int hdus = 0;
  std::string too_large, scale_note;
  if (!status) fits_get_num_hdus(f, &hdus, &status);
  // First pass: 1-D images. Second pass, only when the first accepted none:
  // 2-D images with one axis of length 1 (1 x N or N x 1), taken as 1-D.
  for (int pass = 1; pass <= 2 && accepted.empty() && !status && too_large.empty(); ++pass) {
    for (int i = 1; i <= hdus && !status; ++i) {
      int type = 0;
      fits_movabs_hdu(f, i, &type, &status);
      if (pass == 1 && i == 1 && !status) observation_cards(f, units, &status);
      if (status || type != IMAGE_HDU) continue;
      int naxis = 0;
      fits_get_img_dim(f, &naxis, &status);
      LONGLONG length = 0;
      int axis = 1;  // the axis along which the samples run
      if (pass == 1) {
        if (status || naxis != 1) continue;  // 2-D images, and HDUs without data
        fits_get_img_sizell(f, 1, &length, &status);
      } else {
        if (status || naxis != 2) continue;
        LONGLONG sizes[2] = {};
        fits_get_img_sizell(f, 2, sizes, &status);
        if (status || (sizes[0] != 1 && sizes[1] != 1)) continue;
        axis = sizes[0] == 1 ? 2 : 1;
        length = sizes[axis - 1];
      }
      if (status || length < kMinSamples) continue;
      // The header's size must fit the file before anything is allocated for
      // it (tile-compressed images were checked before the file was opened).
      if (!fits_is_compressed_image(f, &status)) {
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(f, &head, &data, &end, &status);
        int bitpix = 0;
        fits_get_img_type(f, &bitpix, &status);
        const LONGLONG bytes_per = std::abs(bitpix) / 8;
        if (!status && (length > (f->Fptr->logfilesize - data) / std::max<LONGLONG>(bytes_per, 1))) {
          too_large = "HDU " + std::to_string(i) + " claims " + std::to_string(length) +
                      " samples, more than the file holds (the file is truncated or damaged)";
          break;
        }
      }
      if (!accepted.empty() && length != accepted.front().length) {
        out.notes.push_back("HDU " + std::to_string(i) + " has " + std::to_string(length) + " samples, not " +
                            std::to_string(accepted.front().length) + ": passed over");
        continue;
      }
      accepted.push_back({i, length});
      if (accepted.size() == 1 && i != 1) observation_cards(f, units, &status);
      if (!out.scale) {
        std::string note;
        out.scale = read_scale(f, static_cast<Eigen::Index>(length), axis, &status, note, out.falling_scale);
        if (scale_note.empty()) scale_note = note;
      }
    }
  }
  out.scale_note = scale_note;
  out.cards = carried_cards(units);
  if (!status && too_large.empty() && accepted.empty()) out.contents = describe_hdus(f, hdus, out.has_tables);
  if (!status && too_large.empty() && !accepted.empty()) {
    phase = "the image data are incomplete (the file is truncated or damaged)";
    const Eigen::Index n = static_cast<Eigen::Index>(accepted.front().length);
    try {
      out.table = new_table(n, static_cast<Eigen::Index>(accepted.size()) + 1);
    } catch (const std::bad_alloc&) {
      too_large = "not enough memory for " + std::to_string(n) + " samples in " + std::to_string(accepted.size()) +
                  " channels";
    }
    if (too_large.empty()) out.table.col(0) = Eigen::VectorXd::LinSpaced(n, 0, static_cast<double>(n - 1));
    for (size_t k = 0; k < accepted.size() && !status && too_large.empty(); ++k) {
      fits_movabs_hdu(f, accepted[k].number, nullptr, &status);
      // Checksums written with the file: damaged data is refused; a header
      // checksum alone that does not match means edited cards, only noted.
      int data_ok = 0, unit_ok = 0, sum_status = 0;
      if (!status) fits_verify_chksum(f, &data_ok, &unit_ok, &sum_status);
      fits_clear_errmsg();
      if (!sum_status && data_ok < 0) {
        too_large = "its data checksum does not match (the file is damaged)";
        out.damaged = true;
        break;
      }
      if (!sum_status && unit_ok < 0 && out.checksum_note.empty())
        out.checksum_note = "Note: the header checksum (CHECKSUM) does not match; the data checksum does or is absent, "
                            "so the cards were likely edited after writing.";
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
  if (status || !too_large.empty()) {
    if (status) {
      char text[FLEN_STATUS] = {};
      fits_get_errstatus(status, text);
      out.error = std::string(phase) + " (" + text + ")";
    } else {
      out.error = too_large;
    }
    fits_clear_errmsg();
    out.table.resize(0, 0);
    out.scale.reset();
    out.cards.clear();
  }
  return out;
}

FitsSpectrum read_fits_spectrum(const std::string& path) {
  // Compression keywords that the FITS library would trust blindly.
  bool compressed = false;
  FitsSpectrum out;
  out.error = check_compressed_images(path, &compressed);
  if (!out.error.empty()) return out;
  // Data that go through a decoder are decoded where a damaged file cannot
  // harm the program.
  if (compressed || packed(path)) return read_in_child(path, read_here);
  std::shared_lock lock(fits_library_calls());
  return read_here(path);
}

}  // namespace prismalux
