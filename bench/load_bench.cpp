// Text loading speed and memory.
//   load_bench --make-data DIR    writes DIR/wide.csv (10^7 x 4) and DIR/narrow.dat (10^7 x 1)
//   load_bench --peak FILE        loads FILE once; prints seconds, table bytes and peak RSS
//   load_bench [benchmark flags]  Google Benchmark of the loader on the files in $BENCH_DATA
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/text_reader.h"

namespace {

constexpr long kRows = 10'000'000;

void make_data(const std::string& dir) {
  uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::FILE* wide = std::fopen((dir + "/wide.csv").c_str(), "w");
  std::FILE* narrow = std::fopen((dir + "/narrow.dat").c_str(), "w");
  if (!wide || !narrow) std::exit(1);
  std::fputs("Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2,Intensity_in_channel_3\n", wide);
  std::vector<char> buf(1 << 20);
  for (long i = 0; i < kRows; ++i) {
    std::fprintf(wide, "%f,%f,%f,%f\n", 3000 + i * 0.0004, next() * 5000, next() * 5000, next() * 5000);
    std::fprintf(narrow, "%f\n", next() * 5000);
  }
  std::fclose(wide);
  std::fclose(narrow);
}

void BM_Load(benchmark::State& state, const std::string& file) {
  const std::string path = std::string(std::getenv("BENCH_DATA") ? std::getenv("BENCH_DATA") : ".") + "/" + file;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto r = prismalux::read_text_spectrum(path);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.table.data());
    bytes = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }
  state.SetBytesProcessed(bytes * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-data") == 0) {
    make_data(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = prismalux::read_text_spectrum(argv[2]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%.4f %ld %ld %s\n", s, static_cast<long>(r.table.size() * 8), u.ru_maxrss * 1024L,
                r.ok() ? "ok" : r.error.c_str());
    return r.ok() ? 0 : 1;
  }
  benchmark::RegisterBenchmark("load/wide.csv", BM_Load, std::string("wide.csv"))->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("load/narrow.dat", BM_Load, std::string("narrow.dat"))->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
