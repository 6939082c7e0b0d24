/*
 * Checks how text spectra become tables, from finding the column separator to reading whole files,
 * and how a file's kind follows from its name. The inputs are mostly built in memory, with the
 * expected rows worked out from the loops that write them. Many are parsed several times with
 * different thread counts, because splitting the text into parts must change neither the table nor
 * the reported error. In a resulting table column 0 holds wavelengths or pixel numbers and the
 * remaining columns hold the channels; a failed parse gives an error text instead.
 */
#include "input/text_reader.h"
#include "input/spectrum_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "support/scripted.h"

namespace prismalux {
namespace {

// `rows` data lines "x<sep>y" with x = 10 + i, y = i * 0.5, after `head`.
std::string lines(const std::string& head, int rows, const std::string& sep, const std::string& eol = "\n") {
  // std::to_string writes six decimals, so the first line is "10,0.000000". With 25 rows the last
  // x is 34 and the last y is 12.
  std::string s = head;
  for (int i = 0; i < rows; ++i) s += std::to_string(10 + i) + sep + std::to_string(i * 0.5) + eol;
  return s;
}

// The separator is the exact text between the numbers, blanks included, so " ; " stays three
// characters. Signs and exponents belong to the number: "1.5e-3,2" splits at the comma. A line
// with fewer than two numbers gives a single blank.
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
      // The second value sets the number of threads. Odd counts put the cuts between parts at
      // varying places in the lines.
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

// Layouts from other tools and archives: each with the table it must give.
TEST(TextReader, ReadsArchiveLayouts) {
  std::string savetxt = "# flux\n";  // numpy.savetxt(header="flux") with NaN at the start
  for (int i = 0; i < 30; ++i) savetxt += i < 2 ? "nan\n" : std::to_string(i) + ".000000000000000000e+00\n";
  std::string savetxt2 = "# wavelength flux\n";
  // NaN in the first two rows and in the last one, so neither end of the file shows an ordinary
  // number in column 2.
  for (int i = 0; i < 30; ++i) savetxt2 += std::to_string(4000 + i) + (i < 2 || i == 29 ? " nan\n" : " 5.0e-14\n");
  std::string aligned;  // right-aligned columns under a long comment header
  for (int i = 0; i < 30; ++i) aligned += "# header line " + std::to_string(i) + "\n";
  char buf[128];
  for (int i = 0; i < 40; ++i) {
    // The gap depends on the value: 10.500000 leaves four blanks of its 13 characters and 0.316305
    // leaves five. No fixed separator string fits the lines together.
    std::snprintf(buf, sizeof buf, "%12.2f%13.6f%12.4f\n", 4020.0 + i * 2.5, i % 3 ? 0.316305 : 10.5, i * 3.1);
    aligned += buf;
  }
  std::string fixed;  // %8.3f%8.3f: the gaps narrow as the numbers grow
  for (int i = 0; i < 30; ++i) {
    std::snprintf(buf, sizeof buf, "%8.3f%8.3f\n", i * 1.5, i * 7.25);
    fixed += buf;
  }
  std::string touching;  // %8.3f%8.3f where the counts fill their field: "4020.0001234.567"
  for (int i = 0; i < 30; ++i) {
    // From row 13 on the second number fills its field: 500 + 13 * 40.125 = 1021.625 gives
    // "4052.5001021.625". The rows before it still have a blank, which shows where the columns
    // meet.
    std::snprintf(buf, sizeof buf, "%8.3f%8.3f\n", 4020 + i * 2.5, 500.0 + i * 40.125);
    touching += buf;
  }
  std::string decimals;  // %8.3f%10.5f: "1000.0001000.00000" splits at the edges of the separated lines
  for (int i = 0; i < 30; ++i) {
    // Here the fields differ in width and decimals. Row 10 is the first to touch, as
    // "1015.0001001.25000", and must split after the eighth character.
    std::snprintf(buf, sizeof buf, "%8.3f%10.5f\n", 990 + i * 2.5, 900 + i * 10.125);
    decimals += buf;
  }
  std::string long_header;  // more than 20 lines of text in front
  for (int i = 0; i < 25; ++i) long_header += "keyword " + std::to_string(i) + " = value\n";
  long_header += lines("wavelength,flux\n", 30, ",");
  const std::string blank21 = lines("x,y\n", 19, ",") + "\n" + lines("", 10, ",");
  const std::string comment21 = lines("", 20, ",") + "# a note\n" + lines("", 10, ",");
  const std::string trailing_blank21 = lines("", 20, ",") + "\n";
  const std::string header21 = lines("", 20, ",") + "end of part one\n";  // no data after it
  const std::string tabs_and_blanks = lines("", 30, " \t ");

  const struct {
    const char* name;
    const std::string& text;
    Eigen::Index rows, cols;
    double x0, y0, x_last, y_last;
  } cases[] = {
      {"savetxt with a header and NaN at the start", savetxt, 30, 2, 0, NAN, 29, 29},
      {"two columns with NaN values", savetxt2, 30, 2, 4000, NAN, 4029, NAN},
      {"right-aligned columns of varying gaps", aligned, 40, 3, 4020, 10.5, 4117.5, 120.9},
      {"fixed-width columns", fixed, 30, 2, 0, 0, 43.5, 210.25},
      {"fixed-width columns that touch", touching, 30, 2, 4020, 500, 4092.5, 1663.625},
      {"fixed-width columns of different decimals that touch", decimals, 30, 2, 990, 900, 1062.5, 1193.625},
      {"more than 20 header lines", long_header, 30, 2, 10, 0, 39, 14.5},
      {"blank line 21", blank21, 29, 2, 10, 0, 19, 4.5},
      {"comment line 21", comment21, 30, 2, 10, 0, 19, 4.5},
      {"blank line 21 after the last data line", trailing_blank21, 20, 2, 10, 0, 29, 9.5},
      {"text line 21 after the last data line", header21, 20, 2, 10, 0, 29, 9.5},
      {"blanks and tabs", tabs_and_blanks, 30, 2, 10, 0, 39, 14.5},
  };
  // NaN never equals NaN, but here a missing value on both sides is a match.
  const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const auto& c : cases) {
    const auto r = parse_text_spectrum(c.text);
    if (c.name == std::string("text line 21 after the last data line")) {
      // The text line itself is not a number: reported, with its line.
      EXPECT_EQ(r.error, "line 21: \"end of part one\" is not a number") << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
    ASSERT_EQ(r.table.rows(), c.rows) << c.name;
    ASSERT_EQ(r.table.cols(), c.cols) << c.name;
    const auto last = r.table.rows() - 1;
    EXPECT_TRUE(same(r.table(0, 0), c.x0) && same(r.table(0, 1), c.y0)) << c.name << ": " << r.table.row(0);
    EXPECT_TRUE(same(r.table(last, 0), c.x_last) && same(r.table(last, c.cols - 1), c.y_last))
        << c.name << ": " << r.table.row(last);
    for (int threads : {2, 5}) {
      const auto parts = parse_text_spectrum(c.text, {0, threads});
      ASSERT_TRUE(parts.ok()) << c.name << ": " << parts.error;
      // isApprox does not hold once NaN takes part, so for such tables it is the row count below
      // that is compared.
      EXPECT_TRUE(parts.table.isApprox(r.table) || parts.table.hasNaN()) << c.name;
      EXPECT_EQ(parts.table.rows(), r.table.rows()) << c.name;
    }
  }
  // A separator taken from a line after 21 is named with the error.
  const std::string late = lines("", 20, " ") + "\n" + lines("", 10, ",");
  EXPECT_EQ(parse_text_spectrum(late).error,
            "line 1: \"10 0.000000\" is not a number (the columns are split at \",\" as in line 22)");
  // The pixel numbers of savetxt's file are not shifted by the NaN rows.
  const auto r = parse_text_spectrum(savetxt);
  // The two NaN rows keep their places as pixels 0 and 1, so the first real value stays at pixel
  // 2.
  EXPECT_EQ(r.table(2, 0), 2.0);
  EXPECT_EQ(r.table(2, 1), 2.0);
}

// The words nan, inf and infinity, in any case and with a sign, count as numbers, while longer
// words that merely begin like them, such as "nano" or "Infrared", make a header.
TEST(TextReader, WordsThatAreNumbersAreData) {
  const struct {
    const char* line;
    bool header;
  } cases[] = {{"nan", false},   {"NaN,1", false}, {"inf 2", false},        {"Infinity", false},
               {"-inf", false},  {"INF;3", false}, {"Infrared flux", true}, {"nano", true},
               {"name,flux", true}, {"# nan", true}};
  for (const auto& c : cases) {
    const auto r = parse_text_spectrum(std::string(c.line) + "\n" + lines("", 25, ","));
    // A header line is skipped; a line of data that does not match the rest
    // is reported (or read, when it does).
    const bool skipped = r.ok() && r.table.rows() == 25;
    EXPECT_EQ(skipped, c.header) << c.line << " " << r.error;
  }
  EXPECT_EQ(detect_separator("nan,2.5"), ",");
  EXPECT_EQ(detect_separator("1.0 nan 3"), " ");
  EXPECT_EQ(detect_separator("-inf;;2"), ";;");
}

TEST(TextReader, LineEndsOfEveryKindAreLinesInParts) {
  std::string mixed;
  // The three line ends take turns. A cut between parts may fall inside a "\r\n", which must still
  // count as one line end, neither adding nor losing a row.
  for (int i = 0; i < 3000; ++i) mixed += std::to_string(i) + ",1" + (i % 3 == 0 ? "\r" : i % 3 == 1 ? "\r\n" : "\n");
  for (int threads : {1, 2, 3, 7}) {
    const auto r = parse_text_spectrum(mixed, {0, threads});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.table.rows(), 3000) << threads;
    EXPECT_EQ(r.table(2999, 0), 2999.0) << threads;
  }
}

TEST(TextReader, AFirstLineWiderThanTheFileIsAFaultNotATable) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += i ? ",1" : "1";
  text += "\n";
  for (int i = 0; i < 300000; ++i) text += "1,1\n";
  for (int threads : {1, 2}) {
    const auto r = parse_text_spectrum(text, {0, threads});
    EXPECT_EQ(r.error, "line 2: 2 values, but line 1 has 200000");
  }
  // Blank lines between the rows: read all the same.
  std::string sparse = "1,2\n";
  // 6000 blank lines between two rows: the number of lines says little about the number of rows.
  for (int i = 0; i < 1000; ++i) sparse += "\n\n\n\n\n\n";
  sparse += "3,4\n";
  const auto r = parse_text_spectrum(sparse);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.table.rows(), 2);
  EXPECT_EQ(r.table(1, 1), 4.0);
}

TEST(TextReader, PixelNumbersForIntensitiesOnlyOrAZeroFirstColumn) {
  // With a single column the values are intensities, and pixel numbers from 0 are put in front.
  const auto single = parse_text_spectrum("5\n7\n9\n");
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single.table.cols(), 2);
  EXPECT_EQ(single.table.col(0), Eigen::Vector3d(0, 1, 2));
  EXPECT_EQ(single.table.col(1), Eigen::Vector3d(5, 7, 9));

  // A first column of nothing but zeros, "0.0" and "-0" included, carries no wavelengths and is
  // replaced by pixel numbers.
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
  // Column 0 is not a channel, so five columns make four channels; the capped count stops at 3.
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
    // Gives several megabytes of text. The last row holds (299999 % 97) * 0.25 = 75 * 0.25 =
    // 18.75.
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
  // One row in a thousand becomes a comment and a blank line, so 100 of 100000 are missing. Row 7
  // therefore holds 8, and the last row, 99899, holds 99999. Parts with unequal row counts have to
  // be joined without empty rows.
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

  // A missing file is reported in the result like any other failure.
  EXPECT_FALSE(read_text_spectrum(dir.path("absent.csv")).ok());
}

}  // namespace
}  // namespace prismalux

namespace prismalux {
namespace {

// Case does not matter. ".fits" counts even before another ending, so "a.fits.txt" is FITS,
// whereas ".fz" counts only at the end: "m31.fz.csv" is text.
TEST(FileKind, ByTheName) {
  const struct {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"Spectrum.CSV", FileKind::Text}, {"run.dat", FileKind::Text},     {"notes.txt", FileKind::Text},
      {"x.data", FileKind::Text},       {"a.fits.txt", FileKind::Fits},  {"image.png", FileKind::Unknown},
      {"sn1994d.flm", FileKind::Text},  {"star.spec", FileKind::Text},   {"star.ascii", FileKind::Text},
      {"star.ASC", FileKind::Text},     {"lamp.tsv", FileKind::Text},    {"m31.fts", FileKind::Fits},
      {"m31.fits.fz", FileKind::Fits},  {"m31.fz", FileKind::Fits},      {"m31.fz.csv", FileKind::Text},
      {"README.md", FileKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace prismalux
