// Writing spectra: CSV, text and FITS of 10^7 rows; reading FITS back.
//   write_bench DIR              writes DIR/out.csv, DIR/out.dat, DIR/out.fits from
//                                the table in DIR/wide.csv; prints the seconds of each
//   write_bench --read-fits FILE reads FILE; prints the seconds
#include <chrono>
#include <cstdio>
#include <string>

#include "input/fits_reader.h"
#include "input/text_reader.h"
#include "output/file_writer.h"
#include "output/fits_writer.h"
#include "output/save.h"

namespace {

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read-fits") {
    prismalux::FitsSpectrum back;
    const double s = timed([&] { back = prismalux::read_fits_spectrum(argv[2]); });
    std::printf("read_fits %.4f %s\n", s, back.error.empty() ? "ok" : back.error.c_str());
    return back.error.empty() ? 0 : 1;
  }
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  auto in = prismalux::read_text_spectrum(dir + "/wide.csv");
  if (!in.ok()) return 1;
  const auto& t = in.table;
  std::string error;
  // New files, as a first save is: replacing a file also waits for the new
  // one to reach the disk.
  for (const char* old : {"/out.csv", "/out.dat", "/out.fits"}) std::remove((dir + old).c_str());
  for (auto [name, format] : {std::pair{"csv", prismalux::TextFormat::Csv}, {"dat", prismalux::TextFormat::Text}}) {
    const double s = timed([&] {
      error = prismalux::write_file_atomically(dir + "/out." + name, [&](const prismalux::WriteBytes& w) {
        prismalux::write_delimited(t, format, w);
        return std::string();
      });
    });
    std::printf("write_%s %.4f\n", name, s);
  }
  const double fw = timed([&] {
    error = prismalux::write_new_file_atomically(
        dir + "/out.fits", [&](const std::string& tmp) { return prismalux::write_fits(t, 0.0004, {}, tmp); });
  });
  std::printf("write_fits %.4f\n", fw);
  return error.empty() ? 0 : 1;
}
