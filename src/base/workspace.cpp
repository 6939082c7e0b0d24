#include "base/workspace.h"

#include <sys/mman.h>

#include <cstdint>

namespace prismalux {

SpectrumTable new_table(Eigen::Index rows, Eigen::Index cols) {
  SpectrumTable t(rows, cols);
  // Large tables are backed by huge pages where the system allows it: first
  // touching memory page by page costs more than filling it.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t data = reinterpret_cast<uintptr_t>(t.data());
  const uintptr_t begin = (data + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (data + static_cast<uintptr_t>(t.size()) * sizeof(double)) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  return t;
}

}  // namespace prismalux
