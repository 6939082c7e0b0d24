// `prismalux extract`: frames in, spectra out that the rest of the program
// takes as they are.
#include "app/extract_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/apply.h"
#include "app/identify_command.h"
#include "calibration/calibration_file.h"
#include "calibration/gauss_fit.h"
#include "input/spectrum_file.h"
#include "support/fits_cards.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::TempDir;

const std::string kExamples = std::string(PRISMALUX_SOURCE_DIR) + "/examples/";

// The examples' setup (examples/make_examples.cpp): wavelength at pixel x.
double frame_lambda(double x) { return 5600 + 3.4 * x + 2e-4 * x * x; }

struct Ran {
  int status;
  std::string out, err;
};
Ran extract_run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_extract(args, out, err, false);
  return {status, out.str(), err.str()};
}

TEST(Extract, TheOutputKeepsTheObservationNotTheAxesAndReadsBackAsASpectrum) {
  TempDir dir;
  const Ran r = extract_run({kExamples + "star-frame.fits", kExamples + "star-colour-frame.fits", "--output-dir", dir.path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kExamples + "star-frame.fits -> " + dir.path("out/star-frame-extracted.fits") + "\n" + kExamples +
                       "star-colour-frame.fits -> " + dir.path("out/star-colour-frame-extracted.fits") +
                       "\n2 extracted, 0 failed, 0 skipped\n");
  const std::string grey = dir.path("out/star-frame-extracted.fits");
  // The image, then the table NOISE.
  EXPECT_EQ(testing::hdu_count(grey), 2);
  std::string all;
  for (const auto& card : testing::cards(grey, 1)) all += card + "\n";
  for (const char* kept : {"OBJECT  = 'Star (synthetic)", "DATE-OBS= '2026-12-18T21:30:00", "EXPTIME =", "HISTORY prismaLux: extracted from star-frame.fits: sum over"})
    EXPECT_NE(all.find(kept), std::string::npos) << kept << "\n" << all;
  for (const char* dropped : {"CDELT1", "CRVAL1", "CRPIX1", "CTYPE1", "CD1_1"}) EXPECT_EQ(all.find(dropped), std::string::npos) << dropped;
  bool noise = false;
  for (const auto& card : testing::cards(grey, 2)) noise = noise || card.rfind("EXTNAME = 'NOISE", 0) == 0;
  EXPECT_TRUE(noise);
  for (const auto& [file, channels] : {std::pair{grey, 1}, std::pair{dir.path("out/star-colour-frame-extracted.fits"), 3}}) {
    const LoadedSpectrum s = load_spectrum(file);
    ASSERT_TRUE(s.error.empty()) << s.error;
    EXPECT_EQ(channel_count(s.table), channels);
    EXPECT_FALSE(s.scale);
    EXPECT_FALSE(s.falling_scale);
  }
  EXPECT_EQ(load_spectrum(grey).table.rows(), 1024);

  // Again: skipped; with --force, made again; as CSV, headed "Pixel".
  EXPECT_EQ(extract_run({kExamples + "star-frame.fits", "--output-dir", dir.path("out")}).out,
            kExamples + "star-frame.fits: skipped, " + grey + " exists (--force replaces it)\n0 extracted, 0 failed, 1 skipped\n");
  EXPECT_EQ(extract_run({kExamples + "star-frame.fits", "--output-dir", dir.path("out"), "--force"}).status, 0);
  ASSERT_EQ(extract_run({kExamples + "star-frame.fits", "--output-dir", dir.path("csv"), "--format", "csv", "--optimal"}).status, 0);
  std::ifstream csv(dir.path("csv/star-frame-extracted.csv"));
  std::string first;
  std::getline(csv, first);
  EXPECT_EQ(first, "Pixel,Intensity");
}

TEST(Extract, ALampAlongTheStarsTraceCalibratesTheStar) {
  // Extract both frames of the examples' setup, identify the lamp, apply
  // its calibration to the star: the star's lines where they were put.
  TempDir dir;
  ASSERT_EQ(extract_run({kExamples + "star-frame.fits", "--output-dir", dir.path("x")}).status, 0);
  const Ran lamp = extract_run({kExamples + "lamp-frame.fits", "--trace", kExamples + "star-frame.fits", "--output-dir", dir.path("x")});
  ASSERT_EQ(lamp.status, 0) << lamp.err;
  std::ostringstream out, err;
  ASSERT_EQ(run_identify({dir.path("x/lamp-frame-extracted.fits"), "--lines", "Ne,Ar", "--range", "5600-9300", "--output",
                          dir.path("lamp.cal")},
                         out, err),
            0)
      << out.str() << err.str();
  ASSERT_EQ(run_apply({dir.path("lamp.cal"), dir.path("x/star-frame-extracted.fits"), "--output-dir", dir.path("cal")}, out, err, false), 0)
      << err.str();
  const auto cal = read_calibration_file(dir.path("lamp.cal"));
  ASSERT_TRUE(cal.calibration);
  const LoadedSpectrum star = load_spectrum(dir.path("x/star-frame-extracted.fits"));
  ASSERT_TRUE(star.error.empty());
  for (const double lambda : {6562.8, 7605.0, 8498.0, 8542.1, 8662.1}) {
    const double x = (-3.4 + std::sqrt(3.4 * 3.4 + 8e-4 * (lambda - 5600))) / 4e-4;
    const long from = std::lround(x) - 8;
    std::vector<double> px, y;
    for (long i = from; i <= from + 16; ++i) px.push_back(static_cast<double>(i)), y.push_back(star.table(i, 1));
    const GaussFit fit = fit_line(px, y, -1);
    ASSERT_TRUE(fit.converged) << lambda;
    // Where the star's calibration puts the line found, in pixels of the truth.
    const double off = (cal.calibration->relation(fit.params[1]) - lambda) / (frame_lambda(x + 0.5) - frame_lambda(x - 0.5));
    EXPECT_LT(std::fabs(off), 0.2) << lambda;
  }
}

TEST(Extract, BadFramesFailWithTheirReasonAndTheRestAreExtracted) {
  TempDir dir;
  std::filesystem::copy_file(kExamples + "star-frame.fits", dir.path("cut.fits"));
  std::filesystem::resize_file(dir.path("cut.fits"), 2880 * 40);
  dir.write("notes.txt", "not a frame\n");
  const Ran r = extract_run({dir.path("cut.fits"), kExamples + "star-frame.fits", dir.path("notes.txt"), dir.path("missing.fits"),
                             "--output-dir", dir.path("out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.fits: its image claims more pixels than the file holds"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("notes.txt: not a frame"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.fits: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("1 extracted, 3 failed, 0 skipped"), std::string::npos) << r.out;
  for (const auto& [args, error] :
       {std::pair{std::vector<std::string>{}, "no frame to extract"},
        std::pair{std::vector<std::string>{"a.fits", "--band", "x"}, "--band takes two rows"},
        std::pair{std::vector<std::string>{"a.fits", "--band", "1-2", "--trace", "b.fits"}, "--band and --trace both"},
        std::pair{std::vector<std::string>{"a.fits", "--background", "4"}, "--background takes the gap and the width"}}) {
    const Ran u = extract_run(args);
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find(error), std::string::npos) << u.err;
  }
}

}  // namespace
}  // namespace prismalux
