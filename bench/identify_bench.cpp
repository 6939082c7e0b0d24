// Identification times (Google Benchmark): a 4096-px neon-argon lamp with
// the range hint and blind, and how the time grows with the list's length
// and with the pixels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "calibration/identify.h"
#include "calibration/shipped_lists.h"
#include "support/synthetic_lamp.h"

namespace prismalux {
namespace {

LampCase lamp_of(const std::string& lists, int pixels) {
  LampRecipe recipe;
  recipe.pixels = pixels;
  recipe.min_snr = 100;
  recipe.max_snr = 300;
  recipe.max_dispersion = 4000.0 / pixels;
  recipe.min_dispersion = 3000.0 / pixels;
  return make_lamp(4242, *load_line_lists(lists).list, lists, recipe);
}

void identify(benchmark::State& state, const LampCase& lamp, const LineList& list, bool range) {
  IdentifyHint hint;
  if (range) hint.range = lamp.range;
  bool accepted = false;
  for (auto _ : state) {
    const Identification id = identify_lines(lamp.raw, 1, list, hint);
    accepted = id.accepted;
    benchmark::DoNotOptimize(id.relation.coef.data());
  }
  state.counters["identified"] = accepted ? 1 : 0;
  // A refused identification is not what is being timed.
  if (!accepted) state.SkipWithError("the lamp was not identified");
}

void BM_NeAr4096(benchmark::State& state) {
  static const LampCase lamp = lamp_of("Ne,Ar", 4096);
  identify(state, lamp, lamp.given, state.range(0) != 0);
}
BENCHMARK(BM_NeAr4096)->ArgName("range")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The list grows: the lamp's own lines; every shipped lamp's; then faint
// lines the lamp does not show, up to 1000 and 3000 (a long user list).
// "identified" says whether the lamp was still identified.
void BM_ListLength(benchmark::State& state) {
  static const LampCase lamp = lamp_of("Ne,Ar", 4096);
  LineList list = state.range(0) == 0 ? lamp.given : *load_line_lists("Ne,Ar,Kr,Xe,He,Hg,Cd,Zn").list;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> where(3000, 11000);
  while (static_cast<long>(list.lines.size()) < state.range(0)) list.lines.push_back({where(rng), "", 10, ""});
  std::sort(list.lines.begin(), list.lines.end(), [](const ListLine& a, const ListLine& b) { return a.wavelength < b.wavelength; });
  identify(state, lamp, list, state.range(1) != 0);
  state.counters["lines"] = static_cast<double>(list.lines.size());
}
BENCHMARK(BM_ListLength)->ArgNames({"lines", "range"})->ArgsProduct({{0, 1, 1000, 3000}, {1, 0}})->Unit(benchmark::kMillisecond);

// The detector grows, the same spectral range: range hint and blind.
void BM_Pixels(benchmark::State& state) {
  const LampCase lamp = lamp_of("Ne,Ar", static_cast<int>(state.range(0)));
  identify(state, lamp, lamp.given, state.range(1) != 0);
}
BENCHMARK(BM_Pixels)->ArgNames({"pixels", "range"})->ArgsProduct({{1024, 2048, 4096, 8192}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace prismalux

BENCHMARK_MAIN();
