// The run over many files: its progress bar reaches the terminal as control
// sequences while the files' names still have theirs shown.
#include "app/batch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/printable.h"

namespace prismalux {
namespace {

TEST(Batch, TheProgressBarPassesTheFilterThatShowsNamesControlCharacters) {
  std::ostringstream out, err;
  {
    PrintableStream filtered(err);
    const std::vector<std::string> files = {"a\x1b[2J.fits", "b.fits"};
    const Plan plan = plan_outputs(files, {}, {"/nonexistent/a-out", "/nonexistent/b-out"}, "");
    const Summary sum = run_batch(files, 1, plan, [&](size_t i) { return Outcome{Outcome::Failed, files[i] + ": no"}; },
                                  out, err, true);
    EXPECT_EQ(sum.failed, 2u);
  }
  const std::string e = err.str();
  EXPECT_NE(e.find("a\\x1B[2J.fits: no\n"), std::string::npos) << e;
  EXPECT_EQ(e.rfind("\r\x1b[K", 0), 0u) << e;
  EXPECT_NE(e.find("\n\r[###############               ] 1/2"), std::string::npos) << e;
  EXPECT_EQ(e.find("\\x1B[K"), std::string::npos) << e;
}

}  // namespace
}  // namespace prismalux
