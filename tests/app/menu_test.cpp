/*
 * Runs the interactive program on scripted input lines and compares what it prints and what it
 * leaves in the workspace. A Harness holds the input text, the collected output and the session
 * h.s; run() starts as from a command line, while menu(h.s) enters the main menu directly. A
 * script has to answer the prompts in order, and a missing or refused file takes one further line
 * before the program goes on, hence the empty lines. Spectra come from temporary files built by
 * spectrum_csv.
 */
#include <gtest/gtest.h>

#include "input/spectrum_file.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::Harness;
using testing::TempDir;

const std::string kMenu =
    "calibrate spectrum: 1\ncrop spectrum: 2\nplot spectrum: 3\nsave spectrum: 4\n"
    "load new file: 5\nexit: 0\n========================\noption: ";
// Printed after a whole number has been handled, even one the menu does not offer, and after the
// calibration submenu; an answer such as "x" at the main menu skips it.
const std::string kEnd = "========================\n\n";

// Row i holds 400 + i and i * i + 0.5, so row 3 is 403 and 9.5 and a row out of place shows.
std::string spectrum_csv(int rows) {
  std::string s = "Wavelength(A),Intensity\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(400 + i) + ".000000," + std::to_string(i * i) + ".500000\n";
  return s;
}

TEST(StartUp, WithoutArgumentAsksForTheFile) {
  TempDir dir;
  const auto file = dir.write("run7.csv", spectrum_csv(25));
  Harness h(" " + file + " \n0\n");
  EXPECT_EQ(h.run({}), 0);
  EXPECT_EQ(h.output(), "prismaLux v0.2.0\n\nInput file: " + kMenu);
  EXPECT_EQ(h.s.ws.name, file);
  EXPECT_EQ(h.s.ws.dat0.rows(), 25);
  EXPECT_EQ(h.s.ws.dat0(3, 0), 403.0);
}

// A name typed at the prompt loses its surrounding spaces, but an argument keeps them: " run7.csv"
// with a leading space is looked up, and reported, as it stands.
TEST(StartUp, ArgumentIsTakenAsPassed) {
  TempDir dir;
  const auto file = dir.write("run7.csv", spectrum_csv(25));
  Harness h("\n" + file + "\n0\n");
  h.run({" " + file});
  EXPECT_EQ(h.output(), "prismaLux v0.2.0\n\nFile \" " + file + "\" is not found!\nInput file: " + kMenu);
  EXPECT_EQ(h.s.ws.dat0.rows(), 25);

  Harness direct("0\n");
  direct.run({file});
  EXPECT_EQ(direct.output(), "prismaLux v0.2.0\n\n" + kMenu);
  EXPECT_EQ(direct.s.ws.dat0.rows(), 25);
}

// The argument gets one second chance at the prompt; after another missing name the menu opens
// with zero rows, and the workspace keeps the last name tried.
TEST(StartUp, TwoMissingFilesLeaveTheMenuWithNothingLoaded) {
  Harness h("\nalso-missing.csv\n\n0\n");
  h.run({"missing.csv"});
  EXPECT_EQ(h.output(),
            "prismaLux v0.2.0\n\nFile \"missing.csv\" is not found!\nInput file: "
            "File \"also-missing.csv\" is not found!\n" + kMenu);
  EXPECT_EQ(h.s.ws.dat0.rows(), 0);
  EXPECT_EQ(h.s.ws.name, "also-missing.csv");
}

TEST(StartUp, UnusableFilesAskAgainUntilOneLoads) {
  TempDir dir;
  const auto good = dir.write("good.txt", "1\n2\n3\n");
  const auto image = dir.write("image.png", "x");
  const auto bad = dir.write("bad.csv", "1,2\n3,oops\n5,6\n");
  Harness h("\n" + bad + "\n\n" + good + "\n0\n");
  h.run({image});
  EXPECT_EQ(h.output(), "prismaLux v0.2.0\n\nIncorrect file type!\n" + std::string(kKnownKinds) +
                            "\nInput file: Cannot load \"" + bad +
                            "\": line 2: \"oops\" is not a number\nInput file: " + kMenu);
  EXPECT_EQ(h.s.ws.dat0.rows(), 3);
}

TEST(Menu, AnswersThatAreNotNumbersShowTheMenuAgainAtOnce) {
  TempDir dir;
  const auto file = dir.write("a.csv", spectrum_csv(25));
  // Six answers give six menus: "x", "3.0" and the empty line redraw at once, 7 and -1 print the
  // separator first, and 0 ends the run.
  Harness h("x\n3.0\n\n7\n-1\n0\n");
  h.run({file});
  EXPECT_EQ(h.output(), "prismaLux v0.2.0\n\n" + kMenu + kMenu + kMenu + kMenu + kEnd + kMenu + kEnd + kMenu);
}

TEST(Menu, ZeroInAnyWholeFormExits) {
  for (const char* zero : {"0", "00", "+0", "-0", " 0 "}) {
    Harness h(std::string(zero) + "\n1\n");
    menu(h.s);
    EXPECT_EQ(h.output(), kMenu) << zero;
    // The read position shows that just the answer's own line was consumed: for " 0 " it is 3 + 1
    // = 4, with the following "1" still unread.
    EXPECT_EQ(h.in.tellg(), static_cast<std::streamoff>(std::string(zero).size() + 1)) << zero;
  }
}

TEST(Menu, CalibrationSubmenuIgnoresOtherAnswers) {
  TempDir dir;
  const auto file = dir.write("a.csv", spectrum_csv(25));
  const std::string sub =
      "\ncalibrate\n1 point (0th order): 1\n2 points (0th order): 2\n2 points (2 lines): 3\n"
      "n points (n lines): 4\n========================\noption: ";
  Harness h("1\nx\n1\n9\n0\n");
  h.run({file});
  EXPECT_EQ(h.output(), "prismaLux v0.2.0\n\n" + kMenu + sub + kEnd + kMenu + sub + kEnd + kMenu);
  EXPECT_FALSE(h.s.ws.calibrated());
}

TEST(Menu, LoadNewFileWithMissingNameKeepsTheSpectrum) {
  TempDir dir;
  const auto file = dir.write("a.csv", spectrum_csv(25));
  Harness h("5\n  other.fits  \n\n0\n");
  h.run({file});
  EXPECT_EQ(h.output(), "prismaLux v0.2.0\n\n" + kMenu + "Input file: File \"other.fits\" is not found!\n" + kEnd +
                            kMenu);
  EXPECT_EQ(h.s.ws.dat0.rows(), 25);
  // The name changes although the load failed, so after a failed load it no longer names the file
  // the rows came from.
  EXPECT_EQ(h.s.ws.name, "other.fits");
}

TEST(Menu, LoadResetsResolutionAndCalibration) {
  TempDir dir;
  const auto file = dir.write("a.csv", spectrum_csv(25));
  Harness h("5\n" + file + "\n0\n");
  // Stale values from an earlier calibration, which the load must clear.
  h.s.ws.res = 2.5;
  h.s.ws.dat = SpectrumTable::Ones(3, 2);
  h.s.ws.name = file;
  menu(h.s);
  EXPECT_EQ(h.s.ws.res, 1.0);
  EXPECT_FALSE(h.s.ws.calibrated());
}

TEST(EndOfInput, EndsCleanlyAtAnyPrompt) {
  TempDir dir;
  const auto file = dir.write("a.csv", spectrum_csv(25));
  for (const char* input : {"", "3\n", "1\n", "5\n", "5\nmissing\n", "4\n"}) {
    Harness h(input);
    EXPECT_EQ(h.run({file}), 0) << input;
    EXPECT_TRUE(h.output().ends_with("\n")) << input;
  }
  Harness no_file("");
  EXPECT_EQ(no_file.run({}), 0);
  EXPECT_EQ(no_file.output(), "prismaLux v0.2.0\n\nInput file: \n");
}

TEST(Menu, ManyCyclesDoNotGrow) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += i % 2 ? "x\n" : "9\n";
  Harness h(input + "0\n");
  EXPECT_EQ(h.run({"missing"}), 0);
  // Thousands of unusable files in a row: a loop, not a recursion.
  TempDir dir;
  const auto bad = dir.write("bad.png", "");
  std::string chain;
  for (int i = 0; i < 20000; ++i) chain += bad + "\n\n";
  Harness many(chain + "missing\n\n0\n");
  EXPECT_EQ(many.run({bad}), 0);
}

}  // namespace
}  // namespace prismalux
