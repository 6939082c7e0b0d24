// Loading and saving under address-space limits (as `prlimit --as` sets
// them): every failure, a thread that cannot start included, ends in one
// line and the menu, never in an abort, and no temporary file is left.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fits/fits_library.h"
#include "support/scripted.h"

#if defined(__SANITIZE_ADDRESS__)
#define PRISMALUX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRISMALUX_ASAN 1
#endif
#endif

namespace prismalux {
namespace {

using testing::Harness;
using testing::TempDir;

TEST(AddressSpace, LoadAndSaveNeverAbort) {
#ifdef PRISMALUX_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot start under such limits";
#endif
  TempDir dir;
  constexpr Eigen::Index kRows = 1000000;
  // A calibrated spectrum (FITS with a scale) and a large text file.
  SpectrumTable t(kRows, 2);
  for (Eigen::Index i = 0; i < kRows; ++i) t(i, 0) = 4000 + 0.01 * static_cast<double>(i), t(i, 1) = 1e3 + i % 97;
  std::string unavailable;
  const FitsLibrary& fits = fits_library(unavailable);
  ASSERT_NE(fits.write, nullptr) << unavailable;
  {
    const std::string path = dir.path("big.fits");
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(fits.write(t, 0.01, {}, fileno(out)), "");
    std::fclose(out);
    std::ofstream csv(dir.path("big.csv"));
    for (Eigen::Index i = 0; i < kRows; ++i) csv << i << ',' << t(i, 1) << ',' << t(i, 1) << '\n';
  }
  const std::string work = dir.path("out");
  std::filesystem::create_directory(work);
  const std::string script = "y\n4\nc\nn\n" + work + "/a.csv\n4\nf\nn\n" + work + "/a.fits\n5\n" + dir.path("big.csv") +
                             "\n\n0\n";
  int normal = 0;
  for (rlim_t mib = 48; mib <= 640; mib += 48) {
    const pid_t child = ::fork();
    if (child == 0) {
      rlimit limit{mib << 20, mib << 20};
      ::setrlimit(RLIMIT_AS, &limit);
      Harness h(script);
      const int status = h.run({dir.path("big.fits")});
      const std::string text = h.output();
      // Whatever failed said so in one of the expected forms.
      const bool explained = text.find("Saved") != std::string::npos || text.find("not enough memory") != std::string::npos ||
                             text.find("Cannot") != std::string::npos;
      ::_exit(status == 0 && explained ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << mib << " MiB: ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << mib << " MiB";
      normal += WEXITSTATUS(status) == 0;
    }
    for (const auto& e : std::filesystem::directory_iterator(work))
      EXPECT_NE(e.path().filename().string()[0], '.') << mib << " MiB: " << e.path() << " left";
  }
  EXPECT_GT(normal, 0);
}

}  // namespace
}  // namespace prismalux
