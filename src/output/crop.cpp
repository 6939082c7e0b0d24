#include "output/crop.h"

#include <vector>

#include "plot/plot.h"

namespace prismalux {

SpectrumTable rows_between(const SpectrumTable& t, double left, double right) {
  std::vector<Eigen::Index> keep;
  for (Eigen::Index i = 0; i < t.rows(); ++i)
    if (t(i, 0) > left && t(i, 0) < right) keep.push_back(i);
  SpectrumTable out(static_cast<Eigen::Index>(keep.size()), t.cols());
  for (size_t k = 0; k < keep.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = t.row(keep[k]);
  return out;
}

void crop(Session& s) {
  Workspace& ws = s.ws;
  if (!ws.calibrated()) {
    s.io.print("Calibrate spectrum!");
    return;
  }
  s.io.print("\nSelect region to crop (keep it):");
  s.io.print("Left click - left border");
  s.io.print("Right click - right border");
  const auto [left, right] = plot(s, ws.dat, std::nullopt, "Crop spectrum", true);
  if (s.io.ask("Already crop spectrum? (y/n) ") != "y") return;
  if (left >= right) return;
  ws.dat = rows_between(ws.dat, left, right);
}

}  // namespace prismalux
