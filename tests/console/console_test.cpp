#include "console/console.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace prismalux {
namespace {

TEST(ParseWhole, AcceptsSignedDigitsWithBlanks) {
  const struct {
    const char* text;
    std::optional<long long> value;
  } cases[] = {
      {"0", 0},       {"00", 0},     {"+0", 0},     {"-0", 0},       {" 3 ", 3},      {"\t-12", -12},
      {"3.0", {}},    {"", {}},      {"  ", {}},    {"x", {}},       {"3x", {}},      {"+", {}},
      {"- 3", {}},    {"1e2", {}},   {"++1", {}},   {"0x10", {}},
      {"99999999999999999999999", std::numeric_limits<long long>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseDecimal, AcceptsWhatPythonFloatAccepts) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"6562.8", 6562.8}, {" -2 ", -2.0}, {"+.5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
      {"1E-3", 1e-3},     {"1e400", INFINITY}, {"-inf", -INFINITY},
      {"", {}},           {"abc", {}},      {"1,5", {}},   {"+-1", {}}, {"1e", {}}, {"1 2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
  EXPECT_TRUE(std::isnan(*parse_decimal("nan")));
}

TEST(FormatRounded, ShortestFormOfTheCorrectlyRoundedValue) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.75, 2, "0.75"},     {87.0, 2, "87.0"},       {2.0, 3, "2.0"},        {1234.5678, 2, "1234.57"},
      {2.675, 2, "2.67"},    // 2.675 is 2.67499999... in binary
      {1.005, 2, "1.0"},     // 1.00499999...
      {0.125, 2, "0.12"},    // an exact tie rounds to even
      {0.375, 2, "0.38"},    {-1.5, 0, "-2.0"},       {2.5, 0, "2.0"},        {-0.001, 2, "-0.0"},
      {1.9999, 3, "2.0"},    {100.0 / 3.0, 3, "33.333"}, {1e17, 2, "1e+17"},  {123456789.125, 2, "123456789.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rounded(c.value, c.decimals), c.text) << c.value;
}

TEST(FormatShortest, MatchesTheUsualReprOfFloats) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},      {1e16, "1e+16"},      {1234567890123456.0, "1234567890123456.0"},
      {1e-4, "0.0001"},  {1e-5, "1e-05"},      {1.5e-7, "1.5e-07"},
      {-0.0, "-0.0"},    {NAN, "nan"},         {-INFINITY, "-inf"},     {2.5e300, "2.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.value), c.text);
}

TEST(FormatE3, ExponentHasSignAndTwoDigits) {
  EXPECT_EQ(format_e3(0.0), "0.000e+00");
  EXPECT_EQ(format_e3(0.01234), "1.234e-02");
  EXPECT_EQ(format_e3(12346.0), "1.235e+04");
  EXPECT_EQ(format_e3(12345.0), "1.234e+04");  // an exact tie rounds to even
}

TEST(Console, ReadsLinesWithAnyLineEnd) {
  std::istringstream in("a\nb\r\nc\rd");
  std::ostringstream out;
  Console io(in, out);
  EXPECT_EQ(io.read_line(), "a");
  EXPECT_EQ(io.read_line(), "b");
  EXPECT_EQ(io.read_line(), "c");
  EXPECT_EQ(io.read_line(), "d");
  EXPECT_THROW(io.read_line(), EndOfInput);
}

TEST(Console, PromptHasNoLineEndAndEmptyLinesAreAnswers) {
  std::istringstream in("\n\n");
  std::ostringstream out;
  Console io(in, out);
  EXPECT_EQ(io.ask("option: "), "");
  EXPECT_EQ(out.str(), "option: ");
  io.wait_enter();
  EXPECT_THROW(io.wait_enter(), EndOfInput);
}

}  // namespace
}  // namespace prismalux
