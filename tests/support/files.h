// Small helpers for tests that write and read files.
#pragma once

#include <Eigen/Core>
#include <string>

#include "base/workspace.h"

namespace prismalux::testing {

// The whole content of the file at `path` ("" when it cannot be read).
std::string slurp(const std::string& path);

// A calibrated table: wavelengths w0 + step k, channel c holding
// 100 c + 0.25 k.
SpectrumTable table(Eigen::Index rows, int channels, double w0 = 400, double step = 2);

}  // namespace prismalux::testing
