/*
 * Works in two passes: matching row indices are collected first, then copied in order into a table
 * of exactly that size.
 */
#include "output/crop.h"

#include <vector>


namespace prismalux {

SpectrumTable rows_between(const SpectrumTable& t, double left, double right) {
  std::vector<Eigen::Index> keep;
  // A NaN position fails both comparisons.
  for (Eigen::Index i = 0; i < t.rows(); ++i)
    if (t(i, 0) > left && t(i, 0) < right) keep.push_back(i);
  SpectrumTable out(static_cast<Eigen::Index>(keep.size()), t.cols());
  for (size_t k = 0; k < keep.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = t.row(keep[k]);
  return out;
}

}  // namespace prismalux
