// CSV and text exports: their exact bytes.
#include "output/delimited.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace prismalux {
namespace {

// The header depends on the column count: a single intensity column has a plain name, several are
// numbered from 1. Infinity keeps its sign but NaN loses it, and -2.0000004 rounds to -2.000000.
TEST(WriteDelimited, ExactBytes) {
  SpectrumTable one(3, 2);
  one << 400, 1.5, 401.25, -2.0000004, 402, NAN;
  SpectrumTable two(2, 3);
  two << 400, INFINITY, -INFINITY, 401, 1e7, -NAN;
  SpectrumTable four = SpectrumTable::Zero(1, 5);
  const struct {
    const SpectrumTable* t;
    TextFormat f;
    const char* bytes;
  } cases[] = {
      {&one, TextFormat::Csv,
       "Wavelength(A),Intensity\n400.000000,1.500000\n401.250000,-2.000000\n402.000000,nan\n"},
      {&one, TextFormat::Text,
       "# Wavelength (A)     Intensity\n400.000000     1.500000\n401.250000     -2.000000\n402.000000     nan\n"},
      {&two, TextFormat::Text,
       "# Wavelength (A)     Intensity in channel 1     Intensity in channel 2\n"
       "400.000000     inf     -inf\n401.000000     10000000.000000     nan\n"},
      {&two, TextFormat::Csv,
       "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2\n400.000000,inf,-inf\n"
       "401.000000,10000000.000000,nan\n"},
      {&four, TextFormat::Csv,
       "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2,Intensity_in_channel_3,Intensity_in_channel_4\n"
       "0.000000,0.000000,0.000000,0.000000,0.000000\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The sink appends each piece it is given, so the comparison holds however the writer splits
    // its output.
    write_delimited(*c.t, c.f, [&](std::string_view b) {
      out += b;
      return true;
    });
    EXPECT_EQ(out, c.bytes);
  }
  // The same digits as printf's %f, rounding included: values of every
  // magnitude, exact ties (k / 2^7 and the like), huge values, tiny ones.
  std::mt19937_64 rng(42);
  SpectrumTable many(100000, 3);
  for (int i = 0; i < many.rows(); ++i) {
    // Random bits read as a double reach every exponent, subnormals included. NaN and infinity are
    // replaced because printf may write a signed nan, which the writer does not.
    uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (!std::isfinite(any)) any = 0.5;
    // The divisor runs from 2^7 to 2^16. An odd k over 2^7 has exactly seven decimals ending in 5,
    // so six decimals need a tie broken: 1/128 = 0.0078125 becomes 0.007812, the even neighbour.
    const double tie = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / (1 << (7 + i % 10));
    // The shift leaves 53 bits, which a double holds exactly; the exponent then runs from -100 to
    // 19.
    const double scaled = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100);
    many.row(i) << any, tie, (i % 2 ? -1 : 1) * scaled;
  }
  std::string out, expected = "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2\n";
  write_delimited(many, TextFormat::Csv, [&](std::string_view b) { return out += b, true; });
  // The longest finite double takes 317 characters in %f, so three of them and their separators
  // fit.
  std::vector<char> buf(2000);
  for (int i = 0; i < many.rows(); ++i) {
    std::snprintf(buf.data(), buf.size(), "%f,%f,%f\n", many(i, 0), many(i, 1), many(i, 2));
    expected += buf.data();
  }
  // Comparing inside EXPECT_TRUE reports only the offset of the first difference instead of
  // printing both very long strings.
  EXPECT_TRUE(out == expected) << "first difference at byte "
                               << std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first -
                                      out.begin();
}

// The notation is chosen per column, not per value. Column 2 peaks at 0.25 and uses exponents
// throughout, while column 3 reaches 12 and stays fixed even for -0.002. In fixed form
// 1.2345678e-13 would become 0.000000. A NaN does not disturb the choice, a zero follows its
// column's notation, and an all-zero column stays fixed.
TEST(WriteDelimited, SmallValuesKeepSevenDigits) {
  SpectrumTable t(4, 5);
  // flux near 1e-13; small values with one hot pixel of 0.25; ordinary
  // values with a few small ones; all zero
  t << 4000.5, 1.2345678e-13, 0.05, 0.1, 0,  //
      4001.5, -3.4e-14, 0.0012345678, 5, 0,  //
      4002.5, 0, NAN, -0.002, 0,             //
      4003.5, 2e-13, 0.25, 12, 0;
  std::string out;
  write_delimited(t, TextFormat::Csv, [&](std::string_view b) { return out += b, true; });
  EXPECT_EQ(out,
            "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2,Intensity_in_channel_3,"
            "Intensity_in_channel_4\n"
            "4000.500000,1.234568e-13,5.000000e-02,0.100000,0.000000\n"
            "4001.500000,-3.400000e-14,1.234568e-03,5.000000,0.000000\n"
            "4002.500000,0.000000e+00,nan,-0.002000,0.000000\n"
            "4003.500000,2.000000e-13,2.500000e-01,12.000000,0.000000\n");
}

}  // namespace
}  // namespace prismalux
