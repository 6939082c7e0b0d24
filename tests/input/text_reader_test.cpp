#include "input/text_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scripted.h"

namespace prismalux {
namespace {

// `rows` data lines "x<sep>y" with x = 10 + i, y = i * 0.5, after `head`.
std::string lines(const std::string& head, int rows, const std::string& sep, const std::string& eol = "\n") {
  std::string s = head;
  for (int i = 0; i < rows; ++i) s += std::to_string(10 + i) + sep + std::to_string(i * 0.5) + eol;
  return s;
}

TEST(DetectSeparator, CharactersBetweenTheFirstTwoNumbers) {
  const struct {
    const char* line;
    const char* sep;
  } cases[] = {
      {"1.5,2.5", ","},         {"1.5     2.5", "     "}, {"12.5\t103", "\t"},  {"-5 ; 3", " ; "},
      {"42", " "},              {"-5,3", ","},            {"  1.5,2.5  ", ","}, {"1.5e-3,2", ","},
      {"6.1E+02;7", ";"},       {"", " "},                {"1,2,3", ","},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_separator(c.line), c.sep) << c.line;
}

struct ReadCase {
  const char* name;
  std::string text;
  Eigen::Index rows, cols;
  double x0, y0;        // first row, columns 0 and 1
  double x_last;        // last row, column 0
};

TEST(TextReader, ReadsTablesOfEveryKnownLayout) {
  const ReadCase cases[] = {
      {"csv export", lines("Wavelength(A),Intensity\n", 25, ","), 25, 2, 10, 0, 34},
      {"text export", lines("# Wavelength (A)     Intensity\n", 25, "     "), 25, 2, 10, 0, 34},
      {"three header lines, comments, blanks",
       "Spectrum of Vega\nobserver: me\nx y\n" + lines("", 10, " ") + "# a comment\n\n   \n" +
           lines("", 10, " ", " # trailing comment\n"),
       20, 2, 10, 0, 19},
      {"CRLF", lines("x,y\r\n", 25, ",", "\r\n"), 25, 2, 10, 0, 34},
      {"CR only", lines("x,y\r", 25, ",", "\r"), 25, 2, 10, 0, 34},
      {"no line end at the end", lines("", 24, ",") + "99,1", 25, 2, 10, 0, 99},
      {"tab", lines("", 30, "\t"), 30, 2, 10, 0, 39},
      {"semicolon with blanks", lines("", 30, " ; "), 30, 2, 10, 0, 39},
      {"short file: separator from the last data line", lines("Wavelength(A),Intensity\n", 5, ","), 5, 2, 10, 0, 14},
      {"blank leading lines", "\n  \nWavelength,Flux\n" + lines("", 30, ","), 30, 2, 10, 0, 39},
      {"text header after a comment line", "# exported\nwavelength,flux\n" + lines("", 30, ","), 30, 2, 10, 0, 39},
      {"blank separator, lines with blanks around", lines("", 30, "   ", "  \n").insert(0, "  "), 30, 2, 10, 0, 39},
      {"exponent in line 21", lines("", 20, ",") + "1.5e+01,2\n", 21, 2, 10, 0, 15},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" + lines("", 30, ","), 30, 2, 10, 0, 39},
  };
  for (const auto& c : cases) {
    const auto r = parse_text_spectrum(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
    // Read in parts side by side, the table is the same.
    for (int threads : {2, 3, 7}) {
      const auto parts = parse_text_spectrum(c.text, {0, threads});
      ASSERT_TRUE(parts.ok()) << c.name << ": " << parts.error;
      EXPECT_EQ(parts.table, r.table) << c.name << ", " << threads << " threads";
    }
    EXPECT_EQ(r.table.rows(), c.rows) << c.name;
    EXPECT_EQ(r.table.cols(), c.cols) << c.name;
    EXPECT_EQ(r.table(0, 0), c.x0) << c.name;
    EXPECT_EQ(r.table(0, 1), c.y0) << c.name;
    EXPECT_EQ(r.table(r.table.rows() - 1, 0), c.x_last) << c.name;
  }
}

TEST(TextReader, PixelNumbersForIntensitiesOnlyOrAZeroFirstColumn) {
  const auto single = parse_text_spectrum("5\n7\n9\n");
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single.table.cols(), 2);
  EXPECT_EQ(single.table.col(0), Eigen::Vector3d(0, 1, 2));
  EXPECT_EQ(single.table.col(1), Eigen::Vector3d(5, 7, 9));

  const auto zeros = parse_text_spectrum(lines("", 0, "") + "0,4\n0,5\n0.0,6\n-0,7\n");
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(zeros.table.col(0), Eigen::Vector4d(0, 1, 2, 3));

  const auto kept = parse_text_spectrum("0,4\n1,5\n");  // not all zero: kept
  EXPECT_EQ(kept.table(1, 0), 1.0);

  // One line of numbers: one sample per field.
  const auto row = parse_text_spectrum("3,4,5,6\n");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.table.rows(), 4);
  EXPECT_EQ(row.table(3, 0), 3.0);
  EXPECT_EQ(row.table(3, 1), 6.0);
}

TEST(TextReader, MultiChannelColumnsInFileOrder) {
  std::string text = "x,r,g,b,ir\n";
  for (int i = 0; i < 25; ++i) text += std::to_string(i) + ",1,2,3,4\n";
  const auto r = parse_text_spectrum(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.table.cols(), 5);
  EXPECT_EQ(channel_count(r.table), 4);
  EXPECT_EQ(channel_count_capped(r.table), 3);
  EXPECT_EQ(r.table(24, 4), 4.0);
}

TEST(TextReader, ReportsTheLineAndTheFault) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {lines("", 5, ",") + "15, 2x \n" + lines("", 20, ","), "line 6: \" 2x \" is not a number"},
      {lines("", 25, ",") + "1,2,3\n", "line 26: 3 values, but line 1 has 2"},
      {lines("", 25, ",") + "1,\n", "line 26: \"\" is not a number"},
      {"Wavelength,Flux\n# nothing\n\n", "no lines with numbers"},
      {"", "no lines with numbers"},
      {lines("", 40, ",") + "1,x\n" + lines("", 40, ",") + "2,y\n", "line 41: \"x\" is not a number"},
  };
  for (const auto& c : cases) {
    for (int threads : {1, 2, 5}) {
      const auto r = parse_text_spectrum(c.text, {0, threads});
      EXPECT_EQ(r.error, c.error) << c.text.substr(0, 60) << threads;
      EXPECT_EQ(r.table.size(), 0);
    }
  }
}

TEST(TextReader, ReadsFilesLargerThanItsBuffer) {
  testing::TempDir dir;
  const std::string path = dir.path("big.dat");
  {
    std::ofstream f(path);
    f << "# big\r\n";
    for (int i = 0; i < 300000; ++i) f << i << "     " << (i % 97) * 0.25 << "\r\n";
  }
  for (int threads : {1, 2}) {
    const auto r = read_text_spectrum(path, {0, threads});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.table.rows(), 300000);
    EXPECT_EQ(r.table(299999, 1), (299999 % 97) * 0.25);
  }
  // Comment lines spread over the parts leave no gaps.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += i % 1000 == 7 ? "# note\n\n" : std::to_string(i) + ",1.5\n";
  const auto gaps = parse_text_spectrum(text, {0, 4});
  ASSERT_TRUE(gaps.ok()) << gaps.error;
  EXPECT_EQ(gaps.table.rows(), 99900);
  EXPECT_EQ(gaps.table(99899, 0), 99999.0);
  EXPECT_EQ(gaps.table(7, 0), 8.0);
  const auto r = read_text_spectrum(path);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.table.rows(), 300000);
  EXPECT_EQ(r.table(299999, 0), 299999.0);
  EXPECT_EQ(r.table(299999, 1), (299999 % 97) * 0.25);

  EXPECT_FALSE(read_text_spectrum(dir.path("absent.csv")).ok());
}

}  // namespace
}  // namespace prismalux
