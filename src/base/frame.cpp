#include "base/frame.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cctype>

namespace prismalux {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void* frame_memory(size_t bytes) {
  if (bytes < 2 * kHugePage) {
    void* p = std::malloc(std::max<size_t>(bytes, 1));
    if (!p) throw std::bad_alloc();
    return p;
  }
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, whole);
  if (!p) throw std::bad_alloc();
  ::madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void free_frame_memory(void* p, size_t) noexcept { std::free(p); }

bool debayer(Frame& f, const std::string& pattern) {
  std::string p;
  for (char ch : pattern)
    if (!std::isspace(static_cast<unsigned char>(ch))) p += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (f.channels != 1 || f.width < 2 || f.height < 2 || p.size() != 4 || std::count(p.begin(), p.end(), 'G') != 2 ||
      std::count(p.begin(), p.end(), 'R') != 1 || std::count(p.begin(), p.end(), 'B') != 1)
    return false;
  const long w = f.width / 2, h = f.height / 2;
  Pixels out(static_cast<size_t>(3 * w * h));
  const long r_at = static_cast<long>(p.find('R')), b_at = static_cast<long>(p.find('B'));
  const long g1 = static_cast<long>(p.find('G')), g2 = static_cast<long>(p.rfind('G'));
  const auto cell = [&](long y, long x, long k) { return f.at(0, 2 * y + k / 2, 2 * x + k % 2); };
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y * w + x), plane = static_cast<size_t>(w * h);
      out[i] = cell(y, x, r_at);
      out[plane + i] = 0.5f * (cell(y, x, g1) + cell(y, x, g2));
      out[2 * plane + i] = cell(y, x, b_at);
    }
  f.pixels = std::move(out);
  f.width = w, f.height = h, f.channels = 3;
  return true;
}

}  // namespace prismalux
