// The dialogue at a terminal: line names at the wavelength question,
// completion requests, Ctrl-C abandoning a command; and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <sstream>

#include "dialogue/calibrate.h"
#include "calibration/dispersion.h"
#include "calibration/line_names.h"
#include "dialogue/load.h"
#include "input/spectrum_file.h"
#include "input/text_reader.h"
#include "console/line_editor.h"
#include "app/command_line.h"
#include "app/menu.h"
#include "support/scripted.h"
#include "support/scripted_editor.h"

namespace prismalux {
namespace {

using testing::Harness;
using testing::ScriptedEditor;
using testing::TempDir;

// 50 samples with one absorption line at 25.3.
SpectrumTable one_line() {
  SpectrumTable t = SpectrumTable::Zero(50, 2);
  for (int i = 0; i < 50; ++i) t.row(i) << i, 1000 - 500 * std::exp(-0.5 * std::pow((i - 25.3) / 2, 2));
  return t;
}

// The windows of a polynomial calibration through `lines` lines, each
// marked around the line and its fit closed.
std::deque<std::vector<testing::ScriptedEvent>> measuring(int lines) {
  std::deque<std::vector<testing::ScriptedEvent>> scripts = {{}};
  for (int k = 0; k < lines; ++k) {
    scripts.push_back(testing::click(1, 10) + testing::click(3, 40));
    scripts.push_back({});
  }
  return scripts;
}

TEST(LineNames, TheFormsUsersType) {
  const struct {
    const char* typed;
    const char* name;
    double wavelength;
  } cases[] = {
      {"Ha", "H-alpha", 6562.79},      {"H-alpha", "H-alpha", 6562.79}, {"H\xce\xb1", "H-alpha", 6562.79},
      {"Hbeta", "H-beta", 4861.33},    {"hb", "H-beta", 4861.33},       {"H8", "H8", 3889.05},
      {"NaD1", "Na I D1", 5895.92},    {"Na D2", "Na I D2", 5889.95},   {"Ca K", "Ca II K", 3933.66},
      {"CaII H", "Ca II H", 3968.47},  {"[OI]5577", "[O I] 5577", 5577.34}, {"[O I] 6300", "[O I] 6300", 6300.30},
      {"Ne 5852", "Ne I 5852", 5852.49}, {"Ne 5881", "Ne I 5882", 5881.90}, {"Ar 7635", "Ar I 7635", 7635.11},
      {"Hg 5461", "Hg I 5461", 5460.74}, {"He I 5876", "He I 5876", 5875.62}, {"HeII 4686", "He II 4686", 4685.70},
      {"Mg b1", "Mg I b1", 5183.60},   {"O2 A", "O2 A", 7593.70},
  };
  for (const auto& c : cases) {
    const auto l = find_line(c.typed);
    ASSERT_TRUE(l) << c.typed;
    EXPECT_EQ(l->name, c.name) << c.typed;
    EXPECT_EQ(l->wavelength, c.wavelength) << c.typed;
  }
  for (const char* unknown : {"Hz", "Ne 9999", "", "sodium"}) EXPECT_FALSE(find_line(unknown)) << unknown;
}

TEST(Terminal, WavelengthByNameAndTheListOfNames) {
  Harness h;
  h.s.ws.dat0 = one_line();
  ScriptedEditor editor({"y", "sodium", "?", "Hb", "n", "0", "y"});
  h.io.use_line_editor(&editor);
  h.plots.scripts = measuring(1);
  calibrate_n(h.s);
  clear_interrupt();
  const std::string out = h.output();
  EXPECT_NE(out.find("Please type a number or a line name (? lists them).\n"), std::string::npos) << out;
  EXPECT_NE(out.find("H-alpha       6562.79"), std::string::npos) << out;  // the list
  EXPECT_NE(out.find("Ne I 5852     5852.49"), std::string::npos);
  EXPECT_NE(out.find("H-beta: 4861.33 A\n"), std::string::npos);
  EXPECT_EQ(h.s.ws.dat(0, 0), 4861.33);
  // The question is shown by the editor, with line names to complete.
  const auto at = std::find(editor.prompts.begin(), editor.prompts.end(), "Wavelength of line (A): ");
  ASSERT_NE(at, editor.prompts.end());
  EXPECT_EQ(editor.completions[static_cast<size_t>(at - editor.prompts.begin())], Completion::Words);
}

TEST(Dispersion, ZeroFoldingAndUsableRelations) {
  const struct {
    std::function<double(double)> f;
    DispersionCheck::Kind kind;
  } cases[] = {
      {[](double x) { return 4000 + 2 * x; }, DispersionCheck::Monotonic},
      {[](double x) { return 7000 - 2 * x - 1e-4 * x * x; }, DispersionCheck::Monotonic},
      {[](double) { return 4861.33; }, DispersionCheck::Zero},
      {[](double x) { return 4861.33 + 1e-13 * std::sin(x); }, DispersionCheck::Zero},
      {[](double x) { return 5000 + 0.01 * (x - 700) * (x - 700); }, DispersionCheck::FoldsBack},
      {[](double x) { return x < 500 ? 1.0 / (x - 300) : x; }, DispersionCheck::FoldsBack},
      {[](double x) { return std::log(x - 10); }, DispersionCheck::NotFinite},
  };
  for (const auto& c : cases) EXPECT_EQ(check_dispersion(c.f, 0, 1000).kind, c.kind);
  const DispersionCheck fold = check_dispersion(cases[4].f, 0, 1000);
  EXPECT_NEAR(fold.at, 700, 1);
  EXPECT_EQ(fold.why(), "the dispersion of the relation changes sign near pixel 700.0: its wavelengths fold back within the spectrum.");
}

TEST(Terminal, DegenerateCalibrationsAreNamed) {
  const SpectrumTable raw = one_line();
  const struct {
    int mode;
    std::deque<std::string> answers;
    const char* note;
  } cases[] = {
      {1, {"y", "0"}, "Note: the relation gives one wavelength (0.0 A) to every sample: its dispersion is zero.\n"},
      {4, {"y", "4861.33", "n", "0", "y"},
       "Note: the relation gives one wavelength (4861.33 A) to every sample: its dispersion is zero.\n"},
  };
  for (const auto& c : cases) {
    for (const bool terminal : {true, false}) {
      std::string piped;
      for (const auto& a : c.answers) piped += a + "\n";
      Harness h(piped);
      h.s.ws.dat0 = raw;
      ScriptedEditor editor(c.answers);
      if (terminal) h.io.use_line_editor(&editor);
      h.plots.scripts = measuring(1);
      if (c.mode == 1) calibrate(h.s, 1, true);
      else calibrate_n(h.s);
      EXPECT_EQ(h.output().find(c.note) != std::string::npos, terminal) << h.output();
      EXPECT_TRUE(h.output().ends_with("Calibrated\n"));
    }
  }
  // Three lines and order 2: the RMS says nothing.
  Harness h;
  h.s.ws.dat0 = raw;
  ScriptedEditor editor({"y", "4000", "y", "y", "4100", "y", "y", "4300", "n", "2", "y"});
  h.io.use_line_editor(&editor);
  h.plots.scripts = measuring(3);
  calibrate_n(h.s);
  EXPECT_NE(h.output().find("Note: 3 lines and order 2: the polynomial passes through every line, so the RMS cannot "
                            "show errors of measurement.\n"),
            std::string::npos)
      << h.output();
}

TEST(Terminal, CtrlCAbandonsTheCommandAndKeepsTheSpectrum) {
  TempDir dir;
  std::string csv = "x,y\n";
  for (int i = 0; i < 60; ++i) csv += std::to_string(i) + "," + std::to_string(100 + i % 7) + "\n";
  const auto file = dir.write("a.csv", csv);
  // At the channel question of a calibration, at the name of a file to
  // load, then Ctrl-D at the menu.
  ScriptedEditor editor({file, "1", "4", "y", "^C", "5", "^C"});
  Harness h;
  h.io.use_line_editor(&editor);
  h.plots.scripts = {{}, testing::click(1, 10) + testing::click(3, 40), {}};
  EXPECT_EQ(h.run({}), 0);
  clear_interrupt();
  const std::string out = h.output();
  EXPECT_NE(out.find("calibrate spectrum: interrupted (Ctrl-C); nothing was changed.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("load new file: interrupted (Ctrl-C); nothing was changed.\n"), std::string::npos) << out;
  EXPECT_FALSE(h.s.ws.calibrated());
  EXPECT_EQ(h.s.ws.dat0.rows(), 60);
  EXPECT_EQ(h.s.ws.name, file);
  // File names complete at "Input file: ".
  EXPECT_EQ(editor.prompts.front(), "Input file: ");
  EXPECT_EQ(editor.completions.front(), Completion::FileNames);
}

TEST(Terminal, FirstContactHints) {
  TempDir dir;
  std::string csv = "x,y\n";
  for (int i = 0; i < 60; ++i) csv += std::to_string(i) + "," + std::to_string(100 + i % 7) + "\n";
  const auto file = dir.write("a.csv", csv);
  const auto bad = dir.write("bad.csv", "1,2\n3,oops\n");
  // A menu answer that is no option, a failed load and its Enter, mode 5
  // where it does not apply, a calibration mode that does not exist.
  ScriptedEditor editor({bad, "", file, "9", "yes", "1", "5", "1", "8", "0"});
  Harness h;
  h.io.use_line_editor(&editor);
  EXPECT_EQ(h.run({}), 0);
  const std::string out = h.output();
  EXPECT_NE(out.find("Loaded a.csv: 60 samples, 1 channel, positions 0.0 ... 59.0.\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(editor.prompts.begin(), editor.prompts.end(), "(press Enter) "), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), '!'), 0) << out;  // no "not found"
  const std::string options = "Please answer with the number of a command: 1, 2, 3, 4, 5, or 0 to exit.\n";
  EXPECT_NE(out.find(options), std::string::npos) << out;
  EXPECT_NE(out.find(options), out.rfind(options));  // for "9" and for "yes"
  EXPECT_NE(out.find("Mode 5 applies the last calibration of this run to another spectrum, and none was made yet. "
                     "Nothing was calibrated.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The calibration modes are 1, 2, 3, 4, 6, 7; nothing was calibrated.\n"), std::string::npos) << out;

  // Piped, the same answers give the Parts' texts alone.
  Harness piped(bad + "\n\n" + file + "\n9\nyes\n1\n5\n1\n8\n0\n");
  EXPECT_EQ(piped.run({}), 0);
  for (const char* hint : {"Loaded ", "(press Enter)", "Please answer", "Mode 5", "calibration modes", "calibration file: 7"})
    EXPECT_EQ(piped.output().find(hint), std::string::npos) << hint;
}

TEST(Terminal, NamesThatMeanTwoThingsAndTheBlendOfD) {
  EXPECT_EQ(find_line("NaD")->wavelength, 5892.94);
  EXPECT_EQ(find_line("NaD1")->wavelength, 5895.92);
  EXPECT_TRUE(readings_of("NaD").empty());
  EXPECT_TRUE(readings_of("Hgamma").empty());
  const auto words = line_name_words();
  EXPECT_NE(std::find(words.begin(), words.end(), "Hg 4047"), words.end());
  for (const char* symbol : {"Hg", "He"}) EXPECT_EQ(readings_of(symbol).size(), 2u) << symbol;

  Harness h;
  h.s.ws.dat0 = one_line();
  ScriptedEditor editor({"y", "Hg", "?", "Hg 4358", "n", "0", "y"});
  h.io.use_line_editor(&editor);
  h.plots.scripts = measuring(1);
  calibrate_n(h.s);
  const std::string out = h.output();
  EXPECT_NE(out.find("Hg means H-gamma (4340.47 A) or a line of mercury (Hg I) (? lists them): "
                     "type the line's full name (H-gamma), or the element and the wavelength (Hg 4358).\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Line names (wavelengths in air, A):\n"), std::string::npos);
  EXPECT_EQ(h.s.ws.dat(0, 0), 4358.33);
}

TEST(Terminal, OrderQuestionNamesDnAndTildeIsHome) {
  Harness h;
  h.s.ws.dat0 = one_line();
  ScriptedEditor editor({"y", "4000", "y", "y", "4100", "y", "y", "4300", "n", "d0", "dd", "2", "y"});
  h.io.use_line_editor(&editor);
  h.plots.scripts = measuring(3);
  calibrate_n(h.s);
  const std::string hint = "Please type a whole number from 0 to 2, or dN to leave line N out (N from 1 to 3).\n";
  const std::string out = h.output();
  ASSERT_NE(out.find(hint), std::string::npos) << out;
  EXPECT_NE(out.find(hint), out.rfind(hint));

  ::setenv("HOME", "/home/observer", 1);
  ScriptedEditor names({"~/night/run7.csv", "~", "~other/x.csv"});
  Harness n;
  n.io.use_line_editor(&names);
  EXPECT_EQ(n.io.ask_file_name("Input file: "), "/home/observer/night/run7.csv");
  EXPECT_EQ(n.io.ask_file_name("Input file: "), "/home/observer");
  EXPECT_EQ(n.io.ask_file_name("Input file: "), "~other/x.csv");
}

TEST(Terminal, TextSpectraWhoseFirstColumnIsAWavelength) {
  TempDir dir;
  std::string wave = "wavelength_nm,flux\n", flm, pixels = "pixel,flux\n";
  for (int i = 0; i < 40; ++i) {
    wave += std::to_string(400 + 0.5 * i) + "," + std::to_string(100 + i) + "\n";
    flm += std::to_string(3800 + 2.0 * i) + " " + std::to_string(100 + i) + "\n";
    pixels += std::to_string(i) + "," + std::to_string(100 + i) + "\n";
  }
  const struct {
    std::string name, text;
    std::optional<double> factor;
  } cases[] = {
      {"a.csv", wave, 10.0}, {"b.flm", flm, 1.0}, {"c.csv", pixels, std::nullopt}, {"d.dat", flm, std::nullopt}};
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.text);
    const TextReadResult r = read_text_spectrum(path);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(wavelength_column(path, r.table), c.factor) << c.name;
  }
  // At a terminal the offer, as for FITS scales; piped, no question.
  ScriptedEditor editor({"y"});
  Harness h;
  h.io.use_line_editor(&editor);
  ASSERT_TRUE(try_load(h.s, dir.path("a.csv")));
  ASSERT_TRUE(h.s.ws.calibrated());
  EXPECT_EQ(h.s.ws.dat(0, 0), 4000);
  EXPECT_EQ(h.s.ws.res, 5);
  EXPECT_NE(h.output().find("wavelengths 4000.0 ... 4195.0 A."), std::string::npos) << h.output();
  Harness piped;
  ASSERT_TRUE(try_load(piped.s, dir.path("a.csv")));
  EXPECT_FALSE(piped.s.ws.calibrated());
  EXPECT_EQ(piped.output(), "");
}

TEST(CommandLine, HelpVersionAndUnknownOptions) {
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;
    const char* out;  // start of what is printed
    const char* err;
    std::vector<std::string> left;
  } cases[] = {
      {{"--help"}, 0, "Usage: prismalux [FILE]", "", {"--help"}},
      {{"-h"}, 0, "Usage: prismalux [FILE]", "", {"-h"}},
      {{"--version"}, 0, "prismaLux 0.2.0\n", "", {"--version"}},
      {{"-V"}, 0, "prismaLux 0.2.0\n", "", {"-V"}},
      {{"-x"}, 2, "", "prismalux: unknown option \"-x\"", {"-x"}},
      {{"--", "--help"}, std::nullopt, "", "", {"--help"}},
      {{"./--help"}, std::nullopt, "", "", {"./--help"}},
      {{"run.csv", "--help"}, std::nullopt, "", "", {"run.csv", "--help"}},
      {{}, std::nullopt, "", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    std::ostringstream out, err;
    EXPECT_EQ(command_line(args, out, err), c.status) << c.args.size();
    EXPECT_EQ(out.str().rfind(c.out, 0), 0u) << out.str();
    EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << err.str();
    const std::string e = err.str();
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), *c.err ? 1 : 0);
    EXPECT_EQ(args, c.left);
  }
}

}  // namespace
}  // namespace prismalux
