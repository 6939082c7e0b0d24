// Line-profile and polynomial fits (Google Benchmark). The data are the
// ones bench/compare_fit.py gives to scipy and numpy: a dip of depth 800 and
// width 3.5 on a sloping continuum, without noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "calibration/gauss_fit.h"
#include "calibration/polynomial_fit.h"

namespace {

void region(int n, std::vector<double>& x, std::vector<double>& y) {
  x.resize(static_cast<size_t>(n));
  y.resize(static_cast<size_t>(n));
  const double centre = 1000 + n / 2.0 + 0.3, sigma = n > 100 ? n / 12.0 : 3.5;
  for (int i = 0; i < n; ++i) {
    x[static_cast<size_t>(i)] = 1000 + i;
    y[static_cast<size_t>(i)] = prismalux::gauss(1000 + i, {-800, centre, sigma, -0.9, 3400}) +
                                25 * std::sin(i * 12.9898);  // fixed "noise"
  }
}

void BM_FitGauss(benchmark::State& state) {
  std::vector<double> x, y;
  region(static_cast<int>(state.range(0)), x, y);
  for (auto _ : state) {
    const auto fit = prismalux::fit_gauss_once(x, y, -1);
    if (!fit.converged) state.SkipWithError("did not converge");
    benchmark::DoNotOptimize(fit.params);
  }
}
BENCHMARK(BM_FitGauss)->Arg(40)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The whole measurement of one region: the attempt above and the starts from
// the moments of the data, both signs.
void BM_Measure(benchmark::State& state) {
  std::vector<double> x, y;
  region(static_cast<int>(state.range(0)), x, y);
  for (auto _ : state) {
    const auto fit = prismalux::fit_line(x, y, -1);
    if (!fit.converged) state.SkipWithError("did not converge");
    benchmark::DoNotOptimize(fit.params);
  }
}
BENCHMARK(BM_Measure)->Arg(40)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_FitPolynomial(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), order = static_cast<int>(state.range(1));
  std::vector<double> x, y;
  for (int i = 0; i < m; ++i) {
    x.push_back(1000 + 37.0 * i);
    y.push_back(3000 + 4.2 * x.back() + 1.5e-4 * x.back() * x.back() + std::sin(i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(prismalux::fit_polynomial(x, y, order).p.coef.data());
}
BENCHMARK(BM_FitPolynomial)->Args({3, 2})->Args({20, 1})->Args({12, 5})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
