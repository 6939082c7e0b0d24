/*
 * Reads one image from a FITS file into a Frame of float samples, with its saturation level, gain,
 * header cards and notes. read_fits_frame first checks the file's structure, then either calls
 * read_here in this process under a shared lock or, for compressed and packed files, has
 * frame_in_child run it in a child process. The child's frame comes back as a byte string written
 * by encode and read by decode, which must agree field by field. Failures travel as text in
 * Frame::error, and a frame that read_here could not read carries nothing else.
 */
#include "input/fits_frame.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "fits/fits_isolation.h"
#include "input/fits_cards.h"
#include "input/fits_structure.h"

namespace prismalux {
namespace {

// Clears CFITSIO's error message stack as well, so that messages of this failure do not linger
// into a later one.
std::string fits_text(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();
  return text;
}

// A keyword that is absent, unreadable as a number or not finite gives nullopt. The status is
// local, so a missing optional keyword does not stop the caller's next CFITSIO calls.
std::optional<double> number_key(fitsfile* f, const char* key) {
  int status = 0;
  double v = 0;
  fits_read_key(f, TDOUBLE, key, &v, nullptr, &status);
  fits_clear_errmsg();
  if (status || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string string_key(fitsfile* f, const char* key) {
  int status = 0;
  char v[FLEN_VALUE] = {};
  fits_read_key(f, TSTRING, key, v, nullptr, &status);
  fits_clear_errmsg();
  return status ? std::string() : std::string(v);
}

// The image's axes when it can be a frame: two axes longer than one pixel,
// and no third or one of 1 or 3 planes.
bool frame_shape(fitsfile* f, LONGLONG axes[3], int* status) {
  int naxis = 0;
  fits_get_img_dim(f, &naxis, status);
  if (*status || naxis < 2 || naxis > 3) return false;
  // The size call fills only as many entries as there are axes, so a 2-D image needs its third set
  // here; otherwise the plane count of an HDU tried earlier would remain.
  axes[2] = 1;
  fits_get_img_sizell(f, naxis, axes, status);
  return !*status && axes[0] > 1 && axes[1] > 1 && (axes[2] == 1 || axes[2] == 3);
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// `status` and `out.error` are kept apart: a known cause goes into `out.error` with `status` back
// at 0, while a status still set at the end replaces it with the general message about a damaged
// file.
Frame read_here(const std::string& path, const std::string& hdu) {
  Frame out;
  fitsfile* f = nullptr;
  int status = 0;
  // Takes the path literally, so brackets in a file name are not read as CFITSIO's extended file
  // name syntax.
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  if (status) {
    out.error = "not a readable FITS file (" + fits_text(status) + ")";
    return out;
  }
  int hdus = 0, chosen = 0;
  LONGLONG axes[3] = {1, 1, 1};
  fits_get_num_hdus(f, &hdus, &status);
  if (!hdu.empty()) {
    int type = 0;
    // A name made only of digits is taken as an HDU number, never as an EXTNAME. Seven or more
    // digits become -1 and are refused, so std::stol cannot overflow. The caller counts from 0 and
    // CFITSIO from 1: "2" moves to its HDU 3.
    if (all_digits(hdu)) {
      const long k = hdu.size() > 6 ? -1 : std::stol(hdu);
      if (k < 0 || k >= hdus) {
        out.error = "it has no HDU " + hdu + " (it has " + std::to_string(hdus) + ", numbered from 0)";
      } else {
        fits_movabs_hdu(f, static_cast<int>(k) + 1, &type, &status);
      }
    } else {
      // Version 0 matches the name whatever its EXTVER.
      fits_movnam_hdu(f, ANY_HDU, const_cast<char*>(hdu.c_str()), 0, &status);
      if (status == BAD_HDU_NUM) out.error = "it has no HDU named " + hdu, status = 0;
      if (!status) fits_get_hdu_type(f, &type, &status);
    }
    if (out.error.empty() && !status) {
      fits_get_hdu_num(f, &chosen);
      if (type != IMAGE_HDU || !frame_shape(f, axes, &status)) {
        if (!status) out.error = "its HDU " + hdu + " is not a 2-D image";
        chosen = 0;
      }
    }
  } else {
    for (int i = 1; i <= hdus && !status && !chosen; ++i) {
      int type = 0;
      fits_movabs_hdu(f, i, &type, &status);
      if (!status && type == IMAGE_HDU && frame_shape(f, axes, &status)) chosen = i;
    }
    if (!status && !chosen) out.error = "it holds no 2-D image";
  }
  if (!status && chosen) {
    const long long samples = static_cast<long long>(axes[0]) * axes[1] * axes[2];
    if (axes[0] > kMaxFrameSamples || axes[1] > kMaxFrameSamples || samples > kMaxFrameSamples) {
      out.error = "its image of " + std::to_string(axes[0]) + " x " + std::to_string(axes[1]) +
                  (axes[2] > 1 ? " x 3" : "") + " pixels is larger than a frame may be (" +
                  std::to_string(kMaxFrameSamples) + " samples)";
    } else {
      int bitpix = 0;
      // The equivalent type takes BZERO and BSCALE into account: 16-bit data stored with BZERO =
      // 32768 come out as USHORT_IMG, which decides both the default saturation level and the
      // reading path below.
      fits_get_img_equivtype(f, &bitpix, &status);
      int compressed = fits_is_compressed_image(f, &status);
      if (!status && !compressed) {
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(f, &head, &data, &end, &status);
        if (!status && samples > (f->Fptr->logfilesize - data) / std::max(std::abs(bitpix) / 8, 1))
          out.error = "its image claims more pixels than the file holds (the file is truncated or damaged)";
      }
      if (!status && out.error.empty()) {
        // The saturation level: a keyword, else the pixel type's largest value.
        auto sat = number_key(f, "SATURATE");
        if (!sat) sat = number_key(f, "SATLEVEL");
        if (!sat) {
          if (bitpix == BYTE_IMG) sat = 255;
          else if (bitpix == SHORT_IMG) sat = 32767;
          else if (bitpix == USHORT_IMG) sat = 65535;
        }
        // Other pixel types, such as 32-bit integers and floats, have no default level: without a
        // keyword the saturation is NaN.
        out.saturation = sat.value_or(NAN);
        auto gain = number_key(f, "GAIN");
        if (!gain) gain = number_key(f, "EGAIN");
        if (gain && *gain > 0) out.gain = *gain;
        const std::string bayer = string_key(f, "BAYERPAT");
        try {
          out.pixels.resize(static_cast<size_t>(samples));
        } catch (const std::bad_alloc&) {
          out.error = "not enough memory for its image of " + std::to_string(samples) + " samples";
        }
        if (out.error.empty()) {
          float nan = std::numeric_limits<float>::quiet_NaN();
          int any_null = 0;
          int blank_status = 0;
          long blank = 0;
          fits_read_key(f, TLONG, "BLANK", &blank, nullptr, &blank_status);
          fits_clear_errmsg();
          // `blank_status` is nonzero when no BLANK keyword could be read. With one, integer
          // images take the float path below, where undefined pixels become NaN.
          if (blank_status && (bitpix == BYTE_IMG || bitpix == SHORT_IMG || bitpix == USHORT_IMG)) {
            // Integers without undefined pixels: read as they are, a piece at
            // a time, and made numbers here (the library's own conversion is
            // several times slower).
            constexpr LONGLONG kPiece = 1 << 18;
            // Sized for all three types, as the other two buffers take their length from it.
            std::vector<unsigned short> u16(static_cast<size_t>(std::min(samples, kPiece)));
            std::vector<short> i16(bitpix == SHORT_IMG ? u16.size() : 0);
            std::vector<unsigned char> u8(bitpix == BYTE_IMG ? u16.size() : 0);
            // With 1,000,000 samples the pieces start at 0, 262144, 524288 and 786432, and the
            // last holds 213568. CFITSIO numbers samples from 1, hence `at + 1`; 8-bit and 16-bit
            // values fit a float exactly.
            for (LONGLONG at = 0; at < samples && !status; at += kPiece) {
              const LONGLONG n = std::min(kPiece, samples - at);
              float* to = out.pixels.data() + at;
              if (bitpix == USHORT_IMG) {
                fits_read_img(f, TUSHORT, at + 1, n, nullptr, u16.data(), &any_null, &status);
                for (LONGLONG i = 0; i < n; ++i) to[i] = u16[static_cast<size_t>(i)];
              } else if (bitpix == SHORT_IMG) {
                fits_read_img(f, TSHORT, at + 1, n, nullptr, i16.data(), &any_null, &status);
                for (LONGLONG i = 0; i < n; ++i) to[i] = i16[static_cast<size_t>(i)];
              } else {
                fits_read_img(f, TBYTE, at + 1, n, nullptr, u8.data(), &any_null, &status);
                for (LONGLONG i = 0; i < n; ++i) to[i] = u8[static_cast<size_t>(i)];
              }
            }
          } else {
            // Floating-point pixels are read without a null value, so CFITSIO makes no null check
            // and NaNs in the file come through as they are.
            fits_read_img(f, TFLOAT, 1, samples, bitpix < 0 ? nullptr : &nan, out.pixels.data(), &any_null, &status);
          }
          if (status) {
            out.error = "the image data are incomplete (the file is truncated or damaged; " + fits_text(status) + ")";
            status = 0;
          }
        }
        if (out.error.empty()) {
          out.width = static_cast<long>(axes[0]), out.height = static_cast<long>(axes[1]);
          out.channels = static_cast<int>(axes[2]);
          int s2 = 0;
          // The cards come from the primary HDU and the chosen one, listed once when they are the
          // same. The separate status `s2` keeps a failure here from discarding the pixels.
          out.cards = observation_cards_of(f, chosen == 1 ? std::vector<int>{1} : std::vector<int>{1, chosen}, &s2);
          fits_clear_errmsg();
          if (!bayer.empty() && out.channels == 1) {
            // debayer changes the frame in place, so the note reports the new size: 4000 x 3000
            // becomes 2000 x 1500.
            if (debayer(out, bayer))
              out.notes.push_back("a Bayer mosaic (" + bayer + "): each 2 x 2 cell gives one red, one green (the mean of "
                                  "two) and one blue sample, so the frame is " + std::to_string(out.width) + " x " +
                                  std::to_string(out.height) + " pixels in three channels");
            else
              out.notes.push_back("BAYERPAT '" + bayer + "' is not a 2 x 2 pattern of R, G, G and B: read as grey");
          }
        }
      }
    }
  }
  if (status) out.error = "a damaged FITS file (" + fits_text(status) + ")";
  int ignored = 0;
  fits_close_file(f, &ignored);
  if (!out.error.empty()) {
    Frame failed;
    failed.error = std::move(out.error);
    out = std::move(failed);
  }
  return out;
}

// The frame as bytes for the way back from the decoding child, and back.
template <class T>
void put(std::string& b, const T& v) {
  // Raw memory in the machine's own byte order: fit only for plain values exchanged between
  // processes of the same program, not for storage.
  b.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& b, const std::string& s) {
  put(b, static_cast<std::uint64_t>(s.size()));
  b += s;
}
// On false the view is left where it was; on success it moves past the value, so calls must follow
// the order of writing.
template <class T>
bool get(std::string_view& b, T& v) {
  if (b.size() < sizeof v) return false;
  std::memcpy(&v, b.data(), sizeof v);
  b.remove_prefix(sizeof v);
  return true;
}
// The length is compared with the bytes left before anything is copied, so a bad length cannot
// read past the end.
bool get_text(std::string_view& b, std::string& s) {
  std::uint64_t n = 0;
  if (!get(b, n) || n > b.size()) return false;
  s.assign(b.substr(0, n));
  b.remove_prefix(n);
  return true;
}

// The order and integer widths here are the format; a field added or moved needs the same change
// in decode.
std::string encode(const Frame& f) {
  std::string b;
  put(b, static_cast<std::int64_t>(f.width)), put(b, static_cast<std::int64_t>(f.height));
  put(b, static_cast<std::int32_t>(f.channels)), put(b, f.saturation), put(b, f.gain);
  put(b, static_cast<std::uint8_t>(f.gamma_encoded));
  put(b, static_cast<std::uint64_t>(f.pixels.size()));
  if (!f.pixels.empty()) b.append(reinterpret_cast<const char*>(f.pixels.data()), f.pixels.size() * sizeof(float));
  for (const auto* list : {&f.cards, &f.notes}) {
    put(b, static_cast<std::uint64_t>(list->size()));
    for (const auto& s : *list) put_text(b, s);
  }
  put_text(b, f.error);
  return b;
}

// False means the bytes are cut short, inconsistent or followed by extra ones. `f` may then be
// half filled and must not be used.
bool decode(std::string_view b, Frame& f) {
  std::int64_t w = 0, h = 0;
  std::int32_t c = 0;
  std::uint8_t gamma = 0;
  std::uint64_t n = 0;
  // The sample count is bounded by the bytes left before the pixels are allocated, and must equal
  // width x height x channels.
  if (!get(b, w) || !get(b, h) || !get(b, c) || !get(b, f.saturation) || !get(b, f.gain) || !get(b, gamma) ||
      !get(b, n) || n > b.size() / sizeof(float) || w < 0 || h < 0 || c < 0 || c > 3 ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(c) != n)
    return false;
  f.width = static_cast<long>(w), f.height = static_cast<long>(h), f.channels = c, f.gamma_encoded = gamma;
  f.pixels.resize(static_cast<size_t>(n));
  if (n) std::memcpy(f.pixels.data(), b.data(), static_cast<size_t>(n) * sizeof(float));
  b.remove_prefix(static_cast<size_t>(n) * sizeof(float));
  for (auto* list : {&f.cards, &f.notes}) {
    std::uint64_t k = 0;
    if (!get(b, k) || k > b.size()) return false;
    list->resize(static_cast<size_t>(k));
    for (auto& s : *list)
      if (!get_text(b, s)) return false;
  }
  return get_text(b, f.error) && b.empty();
}

}  // namespace

// Two kinds of failure meet here: one of the child itself arrives in `got.error`, while one
// reported by `read` travels inside the encoded frame and is restored by decode.
Frame frame_in_child(const std::function<Frame()>& read) {
  const ChildBytes got = run_in_child([&](bool& failed) {
    const Frame f = read();
    failed = !f.error.empty();
    return encode(f);
  });
  Frame out;
  if (!got.error.empty()) {
    out.error = got.error;
  } else if (!decode(got.bytes, out)) {
    out = Frame{};
    out.error = "its data cannot be decoded (the file is damaged)";
  }
  return out;
}

Frame read_fits_frame(const std::string& path, const std::string& hdu) {
  bool compressed = false;
  Frame out;
  // The check comes before CFITSIO opens the file. It gives no error for a file it cannot open,
  // which leaves that report to read_here.
  out.error = check_compressed_images(path, &compressed);
  if (!out.error.empty()) return out;
  if (compressed || packed(path)) return frame_in_child([&] { return read_here(path, hdu); });
  std::shared_lock lock(fits_library_calls());
  return read_here(path, hdu);
}

}  // namespace prismalux
