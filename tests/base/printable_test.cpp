// Text from files and names shown with its control characters escaped:
// nothing a file holds can act on the terminal.
#include "base/printable.h"

#include <gtest/gtest.h>

#include <sstream>

namespace prismalux {
namespace {

TEST(Printable, ControlsAndBrokenUtf8AreShownAsBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Peak possition: 119.99\n", "Peak possition: 119.99\n"},
      {"Wega \xC3\x85ngstr\xC3\xB6m \xE2\x80\x93 M\xC3\xBCller", "Wega \xC3\x85ngstr\xC3\xB6m \xE2\x80\x93 M\xC3\xBCller"},
      {"EXTNAME \x1B]0;owned\x07 \x1B[2J", "EXTNAME \\x1B]0;owned\\x07 \\x1B[2J"},
      {"a\x7F" "b", "a\\x7Fb"},
      {"C1 \xC2\x9B" "31m", "C1 \\xC2\\x9B31m"},  // U+009B, the one-byte CSI
      {"\xC2\xA0 stays", "\xC2\xA0 stays"},       // U+00A0 is printable
      {"bad \xFF\xC3(", "bad \\xFF\\xC3("},
      {"overlong \xC0\xAF, surrogate \xED\xA0\x80", "overlong \\xC0\\xAF, surrogate \\xED\\xA0\\x80"},
      {"cut \xE2\x80", "cut \\xE2\\x80"},
      {"tab\tand\r\n", "tab\tand\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Printable, AStreamPassesTextThroughWholeCharactersAcrossWrites) {
  std::ostringstream sink;
  {
    const PrintableStream guard(sink);
    sink << "\xC3";  // the first byte of Å
    sink.flush();
    sink << "\x85 file \x1B[1m" << 42 << "\n";
    sink << std::string(5000, 'x') << "\xE2\x80";
    sink << "\x93" << std::flush;
  }
  EXPECT_EQ(sink.str(), "\xC3\x85 file \\x1B[1m42\n" + std::string(5000, 'x') + "\xE2\x80\x93");
  sink << "\x1B";  // put back: raw again
  EXPECT_EQ(sink.str().back(), '\x1B');
}

}  // namespace
}  // namespace prismalux
