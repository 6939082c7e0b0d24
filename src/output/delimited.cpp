#include "output/delimited.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"


namespace prismalux {
namespace {

__extension__ typedef unsigned __int128 uint128;

// "%f": fixed, six decimals, the exact value rounded half to even; nan
// without a sign, inf and -inf.
char* put_f(char* p, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "nan", 3);
    return p + 3;
  }
  // Values below 2^43: v = m * 2^-shift exactly, so v * 10^6 = m * 10^6 /
  // 2^shift is rounded in integers, ties to even, as printf does. Larger
  // values take the general routine.
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (biased ? uint64_t{1} << 52 : 0);
  const int shift = biased ? 1075 - biased : 1074;
  if (shift < 10) return std::to_chars(p, p + 400, v, std::chars_format::fixed, 6).ptr;
  uint64_t n = 0;
  if (shift <= 120) {
    const uint128 prod = static_cast<uint128>(mantissa) * 1000000u;
    n = static_cast<uint64_t>(prod >> shift);
    const uint128 rem = prod & ((static_cast<uint128>(1) << shift) - 1);
    const uint128 half = static_cast<uint128>(1) << (shift - 1);
    if (rem > half || (rem == half && (n & 1))) ++n;
  }
  if (bits >> 63) *p++ = '-';
  p = std::to_chars(p, p + 24, n / 1000000).ptr;
  *p++ = '.';
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
      "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
  const uint32_t frac = static_cast<uint32_t>(n % 1000000);
  std::memcpy(p, kPairs + 2 * (frac / 10000), 2);
  std::memcpy(p + 2, kPairs + 2 * (frac / 100 % 100), 2);
  std::memcpy(p + 4, kPairs + 2 * (frac % 100), 2);
  return p + 6;
}

// "%.6e" for a column of small numbers: seven significant digits.
char* put_e(char* p, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "nan", 3);
    return p + 3;
  }
  return std::to_chars(p, p + 32, v, std::chars_format::scientific, 6).ptr;
}

// A column of small values is written in exponent form, so that "%f"
// does not reduce it to fewer than six significant digits: one whose
// non-zero finite values are all below 0.1 in magnitude, or have a median
// magnitude below 0.1 (so that a single large value, a cosmic ray or a
// hot pixel, does not turn the rest into zeros). Every other column, an
// all-zero one and the wavelengths too, is written in "%f".
bool needs_exponent(const SpectrumTable& t, Eigen::Index c) {
  if (c == 0) return false;
  std::vector<double> magnitudes;
  magnitudes.reserve(static_cast<size_t>(t.rows()));
  for (Eigen::Index i = 0; i < t.rows(); ++i) {
    const double a = std::fabs(t(i, c));
    if (std::isfinite(a) && a > 0) magnitudes.push_back(a);
  }
  if (magnitudes.empty()) return false;
  const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
  std::nth_element(magnitudes.begin(), middle, magnitudes.end());
  return *middle < 0.1 || *std::max_element(magnitudes.begin(), magnitudes.end()) < 0.1;
}

// Formatted text in a reused buffer: its first `len` bytes.
struct Text {
  std::string buf;
  size_t len = 0;
  std::string_view view() const { return {buf.data(), len}; }
};

std::string header(const SpectrumTable& t, TextFormat format, bool positions) {
  const int c = channel_count(t);
  std::string h = positions ? (format == TextFormat::Csv ? "Pixel" : "# Pixel")
                            : format == TextFormat::Csv ? "Wavelength(A)" : "# Wavelength (A)";
  const char* sep = format == TextFormat::Csv ? "," : "     ";
  const char* each = format == TextFormat::Csv ? "Intensity_in_channel_" : "Intensity in channel ";
  for (int i = 1; i <= c; ++i) h += sep + (c == 1 ? std::string("Intensity") : each + std::to_string(i));
  return h + "\n";
}

}  // namespace

void write_delimited(const SpectrumTable& t, TextFormat format, const std::function<bool(std::string_view)>& write,
                     bool positions) {
  if (!write(header(t, format, positions))) return;
  const std::string_view sep = format == TextFormat::Csv ? "," : "     ";
  const Eigen::Index cols = t.cols();
  std::vector<char> exponent(static_cast<size_t>(cols));
  for (Eigen::Index c = 0; c < cols; ++c) exponent[static_cast<size_t>(c)] = needs_exponent(t, c);
  const auto put = [&](char* p, Eigen::Index c, double v) { return exponent[static_cast<size_t>(c)] ? put_e(p, v) : put_f(p, v); };
  // Rows are formatted in blocks into reused buffers, which keep room for
  // one more row of the longest numbers.
  constexpr Eigen::Index kBlock = 16384;
  const size_t row_room = static_cast<size_t>(cols) * (400 + sep.size()) + 1;
  const auto format_block = [&](Eigen::Index block, Text& out) {
    std::string& buf = out.buf;
    if (buf.size() < row_room * 64) buf.resize(row_room * 64);
    char* p = buf.data();
    const Eigen::Index end = std::min(t.rows(), (block + 1) * kBlock);
    for (Eigen::Index i = block * kBlock; i < end; ++i) {
      if (static_cast<size_t>(buf.data() + buf.size() - p) < row_room) {
        const size_t used = static_cast<size_t>(p - buf.data());
        buf.resize(buf.size() * 2);
        p = buf.data() + used;
      }
      p = put(p, 0, t(i, 0));
      for (Eigen::Index c = 1; c < cols; ++c) {
        std::memcpy(p, sep.data(), sep.size());
        p = put(p + sep.size(), c, t(i, c));
      }
      *p++ = '\n';
    }
    out.len = static_cast<size_t>(p - buf.data());
  };
  const Eigen::Index blocks = (t.rows() + kBlock - 1) / kBlock;
  if (blocks <= 2) {
    Text text;
    for (Eigen::Index k = 0; k < blocks; ++k) {
      format_block(k, text);
      if (!write(text.view())) return;
    }
    return;
  }
  // Large tables: two threads format blocks ahead (at most eight) and
  // write them in order.
  run_in_order<Text>(
      static_cast<size_t>(blocks), 2, 8,
      [&](size_t k, Text& text) { format_block(static_cast<Eigen::Index>(k), text); },
      [&](size_t, Text& text) { return write(text.view()); }, [] { return true; });
}

}  // namespace prismalux
