#include "input/fits_structure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // As the FITS library reads a logical value: by its first character.
  bool flag(const std::string& key) const {
    const auto it = values.find(key);
    return it != values.end() && !it->second.empty() && it->second[0] == 'T';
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
      // The FITS library takes "END" not followed by a letter or digit as
      // the end, whatever the rest of the card holds; so does this walk.
      if (card.compare(0, 3, "END") == 0 && !std::isalnum(static_cast<unsigned char>(card[3]))) return h;
      if (card.compare(8, 2, "= ") != 0) continue;
      std::string value = card.substr(10);
      const auto slash = value.find('/');
      if (value.find('\'') == std::string::npos && slash != std::string::npos) value.erase(slash);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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

// Bytes of one element of a binary-table column type; 0 when unknown.
long long element_bytes(char type) {
  switch (type) {
    case 'L': case 'B': case 'A': case 'X': return 1;
    case 'I': return 2;
    case 'J': case 'E': return 4;
    case 'K': case 'D': case 'C': case 'P': return 8;
    case 'M': case 'Q': return 16;
    default: return 0;
  }
}

long long big_endian(const unsigned char* p, int bytes) {
  unsigned long long v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return static_cast<long long>(v);  // descriptors are unsigned
}

// The tile table's descriptors (variable-length arrays: element count and
// heap offset per row) must point into its heap: the FITS library allocates
// what a descriptor claims before it reads a tile.
std::string check_descriptors(int fd, const Header& h, long long table_at, long long file_size) {
  const auto width = h.whole("NAXIS1"), rows = h.whole("NAXIS2"), fields = h.whole("TFIELDS");
  if (!width || !rows || !fields || *width < 0 || *rows < 0 || *fields < 0 || *fields > 999) return {};
  const long long table = *width * *rows;
  const long long heap_at = h.whole("THEAP").value_or(table);
  const long long heap = h.whole("PCOUNT").value_or(0) - (heap_at - table);
  struct Column {
    long long offset, descriptor;  // bytes: where in the row, 8 (P) or 16 (Q)
    long long element;             // bytes of one array element
  };
  std::vector<Column> columns;
  long long at = 0;
  for (long long k = 1; k <= *fields; ++k) {
    const auto it = h.values.find("TFORM" + std::to_string(k));
    if (it == h.values.end()) return {};
    std::string form = it->second;
    form.erase(std::remove(form.begin(), form.end(), '\''), form.end());
    size_t i = 0;
    long long repeat = 0;
    while (i < form.size() && std::isdigit(static_cast<unsigned char>(form[i]))) repeat = repeat * 10 + (form[i++] - '0');
    if (i == 0) repeat = 1;
    if (i >= form.size() || repeat > (1LL << 40)) return {};
    const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(form[i])));
    const long long bytes = element_bytes(type);
    if (!bytes) return {};
    if ((type == 'P' || type == 'Q') && i + 1 < form.size()) {
      const long long element = element_bytes(static_cast<char>(std::toupper(static_cast<unsigned char>(form[i + 1]))));
      if (element) columns.push_back({at, bytes, element});
    }
    at += type == 'X' ? (repeat + 7) / 8 : repeat * bytes;
  }
  if (at > *width || columns.empty()) return {};
  std::vector<unsigned char> row(static_cast<size_t>(*width));
  for (long long r = 0; r < *rows; ++r) {
    const long long where = table_at + r * *width;
    if (where + *width > file_size) return {};  // the library reports a short file itself
    if (::pread(fd, row.data(), row.size(), where) != static_cast<ssize_t>(row.size())) return {};
    for (const Column& c : columns) {
      const int half = static_cast<int>(c.descriptor / 2);
      const long long count = big_endian(row.data() + c.offset, half);
      const long long offset = big_endian(row.data() + c.offset + half, half);
      if (count < 0 || offset < 0 || count > (1LL << 40) || count * c.element + offset > std::max(heap, 0LL))
        return "row " + std::to_string(r + 1) + " of its tile table points past its heap (" +
               std::to_string(count) + " elements at " + std::to_string(offset) + ", heap of " +
               std::to_string(std::max(heap, 0LL)) + " bytes)";
    }
  }
  return {};
}

}  // namespace

std::string check_compressed_images(const std::string& path, bool* any_compressed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string verdict;
  if (::fstat(fd, &st) == 0) {
    long long at = 0;
    bool walking = true;  // false: looking block by block for the next header
    for (int hdu = 1; at + kBlock <= st.st_size && verdict.empty();) {
      if (!walking) {
        // A header whose size could not be read: the FITS library may read
        // it more kindly, so every later block that starts an extension is
        // looked at.
        char start[9] = {};
        if (::pread(fd, start, 8, at) != 8) break;
        if (std::string_view(start, 8) != "XTENSION") {
          at += kBlock;
          continue;
        }
      }
      const auto h = read_header(fd, at, st.st_size);
      if (!h) {
        walking = false;
        at += kBlock;
        continue;
      }
      const auto data = data_bytes(*h);
      // A compressed image is checked whatever else its header lacks, with
      // the rest of the file as the bound of its compressed bytes; its
      // keywords must all be readable here.
      const bool compressed = h->flag("ZIMAGE") || h->values.count("ZTILE1") || h->values.count("ZNAXIS") ||
                              h->values.count("ZCMPTYPE");
      if (compressed && any_compressed) *any_compressed = true;
      if (compressed) {
        const long long rest = st.st_size - at - h->bytes;
        std::string why = check_tiles(*h, data ? std::min(*data, rest) : rest);
        if (why.empty()) why = check_descriptors(fd, *h, at + h->bytes, st.st_size);
        if (!why.empty()) verdict = "HDU " + std::to_string(hdu) + " is a compressed image, but " + why + " (the file is damaged)";
      }
      ++hdu;
      if (data && walking) {
        at += h->bytes + *data;
      } else {
        walking = false;
        at += h->bytes;
      }
    }
  }
  ::close(fd);
  return verdict;
}

}  // namespace prismalux
