#include "support/files.h"

#include <fstream>
#include <iterator>

namespace prismalux::testing {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

SpectrumTable table(Eigen::Index rows, int channels, double w0, double step) {
  SpectrumTable t(rows, channels + 1);
  for (Eigen::Index i = 0; i < rows; ++i) {
    t(i, 0) = w0 + step * static_cast<double>(i);
    for (int c = 1; c <= channels; ++c) t(i, c) = c * 100 + 0.25 * static_cast<double>(i);
  }
  return t;
}

}  // namespace prismalux::testing
