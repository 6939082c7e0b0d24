#include "input/text_reader.h"

#include <gtest/gtest.h>

namespace prismalux {
namespace {
TEST(Placeholder, Builds) { EXPECT_TRUE(parse_text_spectrum("1\n2\n").ok()); }
}  // namespace
}  // namespace prismalux
