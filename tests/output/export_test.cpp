// Writing a calibrated spectrum (CSV, text, FITS) and the names proposed
// for it; read back with the program's own readers.
#include "output/export.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "input/spectrum_file.h"
#include "input/text_reader.h"
#include "output/crop.h"
#include "support/fits_cards.h"
#include "support/files.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

using testing::cards;
using testing::slurp;
using testing::table;
using testing::hdu_count;
using testing::TempDir;


TEST(DefaultName, UpToTheLastDotOfTheFileName) {
  EXPECT_EQ(default_base_name("data/run7.fits"), "data/run7-spectrum");
  EXPECT_EQ(default_base_name("run7.txt"), "run7-spectrum");
  EXPECT_EQ(default_base_name("a.fits.txt"), "a.fits-spectrum");
  EXPECT_EQ(default_base_name("run7"), "run7-spectrum");
  EXPECT_EQ(default_base_name("./night.2/run7"), "./night.2/run7-spectrum");
  EXPECT_EQ(default_base_name("../foo"), "../foo-spectrum");
  EXPECT_EQ(default_base_name("../foo.csv"), "../foo-spectrum");
  EXPECT_EQ(default_base_name(""), "-spectrum");
}

struct Loaded {
  SpectrumTable dat;  // wavelengths from the file's scale
  double res = 0;
};

struct Export : ::testing::Test {
  TempDir dir;
  // Writes `t` (step `res`) as FITS under `name`; true when it was resampled.
  bool write_fits(const std::string& name, const SpectrumTable& t, double res) {
    bool resampled = false;
    const WriteStatus status =
        write_spectrum_file(t, res, SpectrumFormat::Fits, {}, dir.path(name), [&] { resampled = true; });
    EXPECT_TRUE(status.ok()) << status.message;
    return resampled;
  }
  // A FITS file read back, its wavelengths from its scale.
  Loaded load_back(const std::string& name) {
    LoadedSpectrum back = load_spectrum(dir.path(name));
    EXPECT_TRUE(back.error.empty()) << back.error;
    EXPECT_TRUE(back.scale);
    Loaded out;
    if (!back.scale) return out;
    out.dat = back.table;
    for (Eigen::Index i = 0; i < out.dat.rows(); ++i) out.dat(i, 0) = back.scale->at(static_cast<double>(i));
    out.res = back.scale->mean_step(out.dat.rows());
    return out;
  }
};

TEST_F(Export, CsvAndTextLoadAgain) {
  SpectrumTable dat = table(30, 3);
  dat(3, 2) = -1234.5678901;
  for (const SpectrumFormat format : {SpectrumFormat::Csv, SpectrumFormat::Text}) {
    const std::string file = dir.path(std::string("run7-spectrum") + extension_of(format));
    ASSERT_TRUE(write_spectrum_file(dat, 2, format, {}, file).ok());
    const auto back = read_text_spectrum(file);
    ASSERT_TRUE(back.ok()) << back.error;
    ASSERT_EQ(back.table.rows(), 30);
    ASSERT_EQ(back.table.cols(), 4);
    EXPECT_LT((back.table - dat).cwiseAbs().maxCoeff(), 5e-7) << extension_of(format);
  }
}

TEST_F(Export, FluxCalibratedValuesLoadBackToSevenDigits) {
  SpectrumTable dat = table(6700, 2);
  for (Eigen::Index i = 0; i < 6700; ++i) {
    dat(i, 1) = 1e-13 * (1 + 0.5 * std::sin(0.01 * static_cast<double>(i)));
    dat(i, 2) = -2e-16 * static_cast<double>(i % 17);
  }
  for (const SpectrumFormat format : {SpectrumFormat::Csv, SpectrumFormat::Text}) {
    const char* letter = extension_of(format);
    const std::string file = dir.path(std::string("run7-spectrum") + letter);
    EXPECT_TRUE(write_spectrum_file(dat, 2, format, {}, file).ok());
    const auto back = read_text_spectrum(file);
    ASSERT_TRUE(back.ok()) << back.error;
    ASSERT_EQ(back.table.rows(), 6700);
    EXPECT_EQ(back.table.col(0), dat.col(0)) << letter;  // ordinary values as before
    for (Eigen::Index c : {1, 2})
      for (Eigen::Index i = 0; i < 6700; ++i)
        ASSERT_NEAR(back.table(i, c), dat(i, c), 5e-7 * std::fabs(dat(i, c))) << letter << i;
  }
}

TEST_F(Export, FitsKeywordsNamesAndVerification) {
  const struct {
    int channels;
    std::vector<std::string> names;
  } cases[] = {{1, {"Intensity"}}, {2, {"Channel_1", "Channel_2"}}, {4, {"Channel_1", "Channel_2", "Channel_3"}}};
  for (const auto& c : cases) {
    const std::string file = dir.path("run" + std::to_string(c.channels) + "-spectrum.fits");
    const WriteStatus status = write_spectrum_file(table(150, c.channels, 400.5, 2), 2, SpectrumFormat::Fits, {}, file);
    EXPECT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(hdu_count(file), static_cast<int>(c.names.size()));
    for (size_t k = 0; k < c.names.size(); ++k) {
      const auto h = cards(file, static_cast<int>(k) + 1);
      const auto at = std::find_if(h.begin(), h.end(), [](const auto& l) { return l.rfind("CTYPE1", 0) == 0; });
      ASSERT_NE(at, h.end());
      const std::vector<std::string> expected = {
          "CTYPE1  = 'Wavelength'         / Axis Type",
          "CUNIT1  = 'Angstrom'           / Wavelength unit",
          "CDELT1  =                  2.0 / Coordinate increment",
          "CRPIX1  =                    1 / Reference pixel",
          "CRVAL1  =                400.5 / Coordinate at reference pixel",
          "SWCREATE= 'prismaLux'",
          "EXTNAME = '" + c.names[k] + "'",
      };
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(at[static_cast<long>(i)].substr(0, expected[i].size()), expected[i]);
      EXPECT_NE(std::find(h.begin(), at, "BITPIX  =                  -64 / number of bits per data pixel"), at);
    }
    const std::string report = dir.path("verify.txt");
    ASSERT_EQ(std::system(("fitsverify " + file + " > " + report + " 2>&1").c_str()), 0);
    EXPECT_NE(slurp(report).find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
        << slurp(report);
  }
}

TEST_F(Export, FitsReadsBackWithItsWavelengths) {
  const SpectrumTable dat = table(120, 3, 4000.25, 1.75);
  write_fits("run7-spectrum.fits", dat, 1.75);
  const Loaded back = load_back("run7-spectrum.fits");
  EXPECT_EQ(back.res, 1.75);
  EXPECT_EQ(back.dat, dat);  // exactly: wavelengths w0 + k res, intensities as written
}

TEST_F(Export, NonLinearWavelengthsAreResampled) {
  // Steps growing from 0.9 res to 1.1 res.
  const double res = 2;
  SpectrumTable t = table(101, 2, 5000, 0);
  for (int i = 1; i <= 100; ++i) t(i, 0) = t(i - 1, 0) + res * (0.9 + 0.2 * (i - 1) / 99.0);
  for (int i = 0; i <= 100; ++i) t(i, 1) = 3 * t(i, 0);  // linear in wavelength: interpolation is exact
  EXPECT_TRUE(write_fits("poly-spectrum.fits", t, res));

  const Loaded back = load_back("poly-spectrum.fits");
  const auto& b = back.dat;
  ASSERT_EQ(b.rows(), 101);
  for (int k = 0; k <= 100; ++k) {
    EXPECT_DOUBLE_EQ(b(k, 0), 5000 + k * res);
    EXPECT_NEAR(b(k, 1), std::min(3 * (5000 + k * res), t(100, 1)), 1e-9);  // beyond the last: the last value
  }

  // Hand-computed interpolation: w = 0, 1, 3, 6; values 0, 10, 20, 50; step 2.
  SpectrumTable small(4, 2);
  small << 0, 0, 1, 10, 3, 20, 6, 50;
  const SpectrumTable r = resample(small, 2);
  EXPECT_EQ(r.col(0), small.col(0));
  EXPECT_EQ(r.col(1), Eigen::Vector4d(0, 15, 30, 50));

  // Steps within 0.97 and 1.03 res: written as they are.
  SpectrumTable near = table(120, 1, 400, 0);
  for (int i = 1; i < 120; ++i) near(i, 0) = near(i - 1, 0) + res * (i % 2 ? 1.03 : 0.97);
  EXPECT_FALSE(write_fits("near-spectrum.fits", near, res));
}

TEST_F(Export, QuadraticCalibrationWithinFivePercentIsResampled) {
  // 600 px whose steps run from 0.954 to 1.046 res: the largest step stays
  // below 1.05 res, but a linear scale would misplace the ends by ~7 px.
  const double res = 2.096, lo = 0.954 * res, hi = 1.046 * res;
  const double c = (hi - lo) / (2 * 598), b = lo - c;
  const auto lambda = [&](double x) { return 500 + b * x + c * x * x; };
  SpectrumTable t(600, 2);
  const double line = 60;  // raw pixel of an emission line, sigma 3 px
  for (int i = 0; i < 600; ++i) t.row(i) << lambda(i), 10 + 1000 * std::exp(-0.5 * std::pow((i - line) / 3, 2));
  ASSERT_NEAR((t(599, 0) - t(0, 0)) / 599, res, 1e-9);
  EXPECT_TRUE(needs_resampling(t, res));
  EXPECT_TRUE(write_fits("quad-spectrum.fits", t, res));
  const auto f = load_back("quad-spectrum.fits").dat;
  // The line sits at its calibrated wavelength in the file: centroid within 0.05 px.
  double sum = 0, weighted = 0;
  for (Eigen::Index k = 0; k < f.rows(); ++k) {
    const double v = f(k, 1) - 10;
    if (v > 1) sum += v, weighted += v * f(k, 0);
  }
  EXPECT_NEAR(weighted / sum, lambda(line), 0.05 * res);
  // Every sample of the file lies on its own linear scale.
  for (Eigen::Index k = 0; k < f.rows(); ++k) ASSERT_NEAR(f(k, 0), t(0, 0) + static_cast<double>(k) * res, 1e-9);

  // A linear calibration is written as it is.
  SpectrumTable linear = table(600, 1, 500, res);
  EXPECT_FALSE(needs_resampling(linear, res));
}

TEST_F(Export, FitsAfterACropCoversTheSameWavelengthsAsTheCsv) {
  // A curved calibration (steps from 1.8 to 2.2 A) cropped at both ends,
  // at the blue end only and at the red end only: the FITS grid runs from
  // the first to the last wavelength of the rows written, and each of its
  // samples is the CSV's spectrum there (to 0.05 px).
  const double res = 2;  // the uncropped mean step, which a crop does not change
  SpectrumTable full(1001, 2);
  for (int i = 0; i <= 1000; ++i) {
    const double w = 3000 + 1.8 * i + 0.0002 * i * i;
    full.row(i) << w, 100 + 0.01 * w + 50 * std::sin(w / 40);
  }
  ASSERT_NEAR((full(1000, 0) - full(0, 0)) / 1000, res, 1e-12);
  write_fits("uncropped-spectrum.fits", full, res);
  EXPECT_EQ(load_back("uncropped-spectrum.fits").res, res);  // uncropped: the step as before
  for (const auto& [lo, hi] : {std::pair{3700.0, 4900.0}, {2000.0, 4500.0}, {3500.0, 9000.0}}) {
    const SpectrumTable cut = rows_between(full, lo, hi);
    const std::string name = "cut" + std::to_string(static_cast<int>(lo)) + "-spectrum.fits";
    write_fits(name, cut, res);
    const Loaded back = load_back(name);
    ASSERT_EQ(back.dat.rows(), cut.rows());
    const Eigen::Index n = cut.rows();
    const double step = back.res;
    EXPECT_NEAR(back.dat(0, 0), cut(0, 0), 1e-9) << lo;
    EXPECT_NEAR(back.dat(n - 1, 0), cut(n - 1, 0), 0.05 * step) << lo;  // no sample past the data
    for (Eigen::Index k = 0; k < n; ++k) {
      // The CSV's spectrum at the grid's wavelength, between its samples.
      const double w = back.dat(k, 0);
      Eigen::Index j = 0;
      while (j + 2 < n && cut(j + 1, 0) < w) ++j;
      const double f = (w - cut(j, 0)) / (cut(j + 1, 0) - cut(j, 0));
      ASSERT_NEAR(back.dat(k, 1), cut(j, 1) + f * (cut(j + 1, 1) - cut(j, 1)), 1e-6) << lo << " sample " << k;
    }
  }
}

}  // namespace
}  // namespace prismalux
