// Writing spectra: CSV, text and FITS of 10^7 rows; reading FITS back.
//   write_bench --serve DIR      loads DIR/wide.csv, then per line on stdin (csv, dat,
//                                fits, fits-writer) writes DIR/out.* anew; prints the seconds
//   write_bench --read-fits FILE reads FILE; prints the seconds
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "input/fits_reader.h"
#include "input/text_reader.h"
#include "output/file_writer.h"
#include "output/fits_writer.h"
#include "output/delimited.h"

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
    std::printf("%.4f read_fits %s\n", s, back.error.empty() ? "ok" : back.error.c_str());
    return back.error.empty() ? 0 : 1;
  }
  if (argc != 3 || std::string(argv[1]) != "--serve") return 2;
  const std::string dir = argv[2];
  auto in = prismalux::read_text_spectrum(dir + "/wide.csv");
  if (!in.ok()) return 1;
  const auto& t = in.table;
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string what = std::string(line).substr(0, std::strcspn(line, "\r\n"));
    std::string error;
    // New files, as a first save is.
    const std::string ext = what == "csv" ? "csv" : what == "dat" ? "dat" : "fits";
    const std::string path = dir + "/out." + ext;
    std::remove(path.c_str());
    double s = 0;
    if (what == "csv" || what == "dat") {
      const auto format = what == "csv" ? prismalux::TextFormat::Csv : prismalux::TextFormat::Text;
      s = timed([&] {
        error = prismalux::write_file_atomically(path, [&](const prismalux::WriteBytes& w) {
                  prismalux::write_delimited(t, format, w);
                  return std::string();
                }).message;
      });
    } else if (what == "fits") {  // as "save spectrum" writes it: on disk before "Saved"
      s = timed([&] {
        error = prismalux::write_new_file_atomically(path, [&](int fd) {
                  return prismalux::write_fits(t, 0.0004, {}, fd);
                }).message;
      });
    } else if (what == "fits-writer") {  // the writer alone
      s = timed([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        error = fd < 0 ? std::strerror(errno) : prismalux::write_fits(t, 0.0004, {}, fd);
        if (fd >= 0) ::close(fd);
      });
    } else {
      error = "unknown command " + what;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("%.6f %s\n", s, what.c_str());
    std::fflush(stdout);
  }
  return 0;
}
