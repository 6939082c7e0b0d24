// A 2-D camera frame: one to three channels of width x height pixels, as a
// FITS image or a camera's image file holds them.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <memory>
#include <utility>
#include <vector>

namespace prismalux {

// Memory for a large frame: in huge pages where the system gives them (a
// frame is touched once per page, and a page fault costs far more than
// the pixels in it), else as malloc gives it. Throws std::bad_alloc.
void* frame_memory(size_t bytes);
void free_frame_memory(void* p, size_t bytes) noexcept;

// An allocator that leaves new numbers uninitialised: a frame's pixels are
// written by its reader at once, so they are not first filled with zeros.
template <class T>
struct Uninitialised : std::allocator<T> {
  T* allocate(size_t n) { return static_cast<T*>(frame_memory(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_frame_memory(p, n * sizeof(T)); }
  template <class U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Pixels = std::vector<float, Uninitialised<float>>;

struct Frame {
  long width = 0, height = 0;
  int channels = 0;
  // Channel c, row y, column x at (c * height + y) * width + x; NaN where a
  // pixel is undefined.
  Pixels pixels;
  // The level at and above which a pixel is saturated (NaN: not known).
  double saturation = NAN;
  double gain = NAN;  // e- per unit (GAIN or EGAIN), NaN: not known
  std::vector<std::string> cards;  // a FITS file's observation cards
  std::vector<std::string> notes;  // how the frame was read (a Bayer mosaic halved, ...)
  bool gamma_encoded = false;      // 8-bit image file: intensities not linear
  std::string error;               // why it cannot be used; empty when read

  float at(int c, long y, long x) const {
    return pixels[(static_cast<size_t>(c) * static_cast<size_t>(height) + static_cast<size_t>(y)) *
                      static_cast<size_t>(width) +
                  static_cast<size_t>(x)];
  }
};

// The most pixels (all channels together) a frame may have: 2^28 samples,
// 1 GiB as single-precision numbers.
inline constexpr long long kMaxFrameSamples = 1LL << 28;

// A 2 x 2 Bayer mosaic (one channel) as three channels of half the size:
// the red, the mean of the two greens, the blue of each cell. `pattern` is
// the colours of the cell's four pixels in reading order ("RGGB", "BGGR",
// "GRBG", "GBRG"). False, with the frame untouched, for another pattern.
bool debayer(Frame& f, const std::string& pattern);

}  // namespace prismalux
