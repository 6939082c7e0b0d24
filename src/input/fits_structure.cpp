#include "input/fits_structure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

namespace prismalux {
namespace {

constexpr long long kBlock = 2880;
constexpr long long kCard = 80;

struct Header {
  std::map<std::string, std::string> values;  // keyword -> value text (trimmed)
  long long bytes = 0;                          // header blocks

  std::optional<long long> whole(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || !std::isfinite(v) || std::fabs(v) > 9e18 || v != std::floor(v)) return std::nullopt;
    return static_cast<long long>(v);
  }
  bool flag(const std::string& key) const {
    const auto it = values.find(key);
    return it != values.end() && it->second == "T";
  }
};

// The header at `at`, or nullopt when it cannot be read to its END card.
std::optional<Header> read_header(int fd, long long at, long long file_size) {
  Header h;
  std::array<char, kBlock> block{};
  for (long long pos = at; pos + kBlock <= file_size; pos += kBlock) {
    if (::pread(fd, block.data(), kBlock, pos) != kBlock) return std::nullopt;
    h.bytes += kBlock;
    for (long long c = 0; c < kBlock; c += kCard) {
      const std::string card(block.data() + c, kCard);
      std::string key = card.substr(0, 8);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      if (key == "END") return h;
      if (card.compare(8, 2, "= ") != 0) continue;
      std::string value = card.substr(10);
      const auto slash = value.find('/');
      if (value.find('\'') == std::string::npos && slash != std::string::npos) value.erase(slash);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      h.values.emplace(key, value);  // the first of a repeated keyword
    }
    if (h.bytes > (1LL << 30)) return std::nullopt;
  }
  return std::nullopt;
}

// Bytes of the data unit (padded) that follows the header.
std::optional<long long> data_bytes(const Header& h) {
  const auto bitpix = h.whole("BITPIX"), naxis = h.whole("NAXIS");
  if (!bitpix || !naxis || *naxis < 0 || *naxis > 999) return std::nullopt;
  if (*naxis == 0) return 0;
  long double n = 1;
  for (long long k = 1; k <= *naxis; ++k) {
    const auto len = h.whole("NAXIS" + std::to_string(k));
    if (!len || *len < 0) return std::nullopt;
    n *= static_cast<long double>(*len);
  }
  const long double pcount = static_cast<long double>(h.whole("PCOUNT").value_or(0));
  const long double gcount = static_cast<long double>(h.whole("GCOUNT").value_or(1));
  const long double bytes = std::fabs(static_cast<long double>(*bitpix)) / 8 * gcount * (pcount + n);
  if (!(bytes < 9e18L)) return std::nullopt;
  const long long b = static_cast<long long>(bytes);
  return (b + kBlock - 1) / kBlock * kBlock;
}

// Why a tile-compressed image's keywords cannot be right; empty if they can.
std::string check_tiles(const Header& h, long long stored_bytes) {
  const auto znaxis = h.whole("ZNAXIS");
  if (!znaxis || *znaxis < 1 || *znaxis > 9) return "ZNAXIS is missing or not 1 to 9";
  const auto zbitpix = h.whole("ZBITPIX");
  if (!zbitpix || (*zbitpix != 8 && *zbitpix != 16 && *zbitpix != 32 && *zbitpix != 64 && *zbitpix != -32 &&
                   *zbitpix != -64))
    return "ZBITPIX is missing or not a FITS pixel type";
  long double samples = 1, tiles = 1;
  for (long long k = 1; k <= *znaxis; ++k) {
    const std::string n = std::to_string(k);
    const auto len = h.whole("ZNAXIS" + n);
    if (!len || *len < 1) return "ZNAXIS" + n + " is missing or not a positive whole number";
    const auto tile = h.whole("ZTILE" + n).value_or(k == 1 ? *len : 1);
    if (tile < 1) return "ZTILE" + n + " = " + std::to_string(tile) + " (a tile must have at least one sample)";
    samples *= static_cast<long double>(*len);
    tiles *= std::ceil(static_cast<long double>(*len) / static_cast<long double>(tile));
  }
  const auto rows = h.whole("NAXIS2");
  if (!rows || static_cast<long double>(*rows) != tiles)
    return "its compression keywords describe " + std::to_string(static_cast<long long>(tiles)) +
           " tiles, but its tile table has " + (rows ? std::to_string(*rows) : std::string("no")) + " rows";
  // No compression of real data comes near 1000 to 1; a claim beyond that
  // (plus 64 MiB) is a damaged or hostile file, not a spectrum.
  const long double claimed = samples * std::fabs(static_cast<long double>(*zbitpix)) / 8;
  if (claimed > 1000.0L * static_cast<long double>(stored_bytes) + 64.0L * (1 << 20))
    return "it claims " + std::to_string(static_cast<long long>(samples)) + " samples, far more than its " +
           std::to_string(stored_bytes) + " compressed bytes can hold";
  return {};
}

}  // namespace

std::string check_compressed_images(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string verdict;
  if (::fstat(fd, &st) == 0) {
    long long at = 0;
    for (int hdu = 1; at < st.st_size && verdict.empty(); ++hdu) {
      const auto h = read_header(fd, at, st.st_size);
      if (!h) break;
      const auto data = data_bytes(*h);
      // The FITS library reads a damaged header more kindly than this walk:
      // a compressed image is checked whatever else its header lacks, with
      // the rest of the file as the bound of its compressed bytes.
      if (h->flag("ZIMAGE")) {
        const long long rest = st.st_size - at - h->bytes;
        const std::string why = check_tiles(*h, data ? std::min(*data, rest) : rest);
        if (!why.empty()) verdict = "HDU " + std::to_string(hdu) + " is a compressed image, but " + why + " (the file is damaged)";
      }
      if (!data) break;
      at += h->bytes + *data;
    }
  }
  ::close(fd);
  return verdict;
}

}  // namespace prismalux
