// Makes the example spectra in examples/: a slitless grating spectrum of an
// A-type star (zeroth-order image, Balmer absorption lines) as seen by a
// colour camera, with a slightly non-linear dispersion and photon noise.
// Deterministic: the same files on every run.
//
//   make_examples <output folder>

#include <fitsio.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/shipped_lists.h"
#include "synthetic_frame.h"
#include "output/file_writer.h"
#include "output/fits_writer.h"

namespace {

constexpr int kPixels = 1800;
constexpr double kZeroth = 120.0;  // pixel of the zeroth-order image
// Wavelength (Å) at pixel p: a quadratic dispersion around the zeroth order.
double wavelength(double p) {
  const double d = p - kZeroth;
  return 4.2 * d + 1.5e-4 * d * d;
}

using synthetic::Random;  // splitmix64, Box-Muller normal deviates

double planck(double lambda_angstrom, double temperature) {
  const double l = lambda_angstrom * 1e-10;
  return 1.0 / (std::pow(l, 5) * (std::exp(0.0143877735 / (l * temperature)) - 1));
}

struct Balmer {
  double lambda, depth, sigma;  // Å, fraction of the continuum, Å
};
constexpr std::array<Balmer, 4> kBalmer{{{6562.8, 0.45, 14}, {4861.3, 0.55, 16}, {4340.5, 0.55, 15}, {4101.7, 0.5, 14}}};

// Camera response of the red, green and blue channels.
double response(int channel, double lambda) {
  static constexpr double centre[3] = {6050, 5300, 4600}, width[3] = {650, 520, 480}, peak[3] = {0.85, 1.0, 0.9};
  const double d = (lambda - centre[channel]) / width[channel];
  return peak[channel] * std::exp(-0.5 * d * d);
}

std::array<std::vector<double>, 3> make_channels() {
  Random rng{20261215};
  std::array<std::vector<double>, 3> ch;
  const double norm = planck(4500, 9600);
  for (int c = 0; c < 3; ++c) {
    ch[c].resize(kPixels);
    for (int p = 0; p < kPixels; ++p) {
      const double lambda = wavelength(p);
      double star = 0;
      if (lambda > 3000 && lambda < 9000) {
        double absorbed = 1;
        for (const auto& b : kBalmer) {
          const double d = (lambda - b.lambda) / b.sigma;
          absorbed *= 1 - b.depth * std::exp(-0.5 * d * d);
        }
        const double optics = 1 / (1 + std::exp(-(lambda - 3750) / 60));  // ultraviolet cut-off
        star = 2600 * planck(lambda, 9600) / norm * response(c, lambda) * optics * absorbed;
      }
      // The undispersed image: bright, a few pixels wide.
      const double z = (p - kZeroth) / 2.6;
      const double zeroth = 5200 * (c == 1 ? 1.0 : c == 0 ? 0.8 : 0.9) * std::exp(-0.5 * z * z);
      const double sky = 60 + 0.01 * p;
      const double signal = star + zeroth + sky;
      ch[c][p] = signal + std::sqrt(signal + 25) * rng.normal();
    }
  }
  return ch;
}

bool write(const std::string& path, const std::string& text) {
  const std::string error = prismalux::write_file_atomically(path, [&](const prismalux::WriteBytes& w) {
                              w(text);
                              return std::string();
                            }).message;
  if (!error.empty()) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  return error.empty();
}

bool write_raw_fits(const std::string& path, const std::array<std::vector<double>, 3>& ch) {
  std::remove(path.c_str());
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_diskfile(&f, path.c_str(), &status);
  long naxes[1] = {kPixels};
  const char* names[3] = {"RED", "GREEN", "BLUE"};
  for (int c = 0; c < 3 && !status; ++c) {
    std::vector<float> data(ch[c].begin(), ch[c].end());
    fits_create_img(f, FLOAT_IMG, 1, naxes, &status);
    fits_write_key(f, TSTRING, "EXTNAME", const_cast<char*>(names[c]), "colour channel", &status);
    fits_write_key(f, TSTRING, "OBJECT", const_cast<char*>("A-type star (synthetic)"), nullptr, &status);
    fits_write_img(f, TFLOAT, 1, kPixels, data.data(), &status);
  }
  fits_close_file(f, &status);
  if (status) fits_report_error(stderr, status);
  return status == 0;
}

}  // namespace

namespace {

// A neon-argon lamp through a grating spectrograph onto a 2048-pixel
// detector: the lines of the shipped lists at their intensities, 3.2 px
// wide, on 5400 to 9300 Å with a dispersion that falls by 3 % across,
// photon noise and a read noise of 5.
std::string make_lamp() {
  const auto read = prismalux::load_line_lists("Ne,Ar");
  if (!read.list) return {};
  constexpr int n = 2048;
  auto lambda = [](double p) { const double t = (p - 1023.5) / 1023.5; return 7350 + 1960 * t - 29 * t * t - 4 * t * t * t; };
  std::vector<double> y(n, 40.0);
  const double sigma = 3.2 / 2.3548;
  for (const auto& l : read.list->lines) {
    double p = 1023.5 + (l.wavelength - 7350) / 1960 * 1023.5;
    for (int k = 0; k < 40; ++k) p -= (lambda(p) - l.wavelength) / ((lambda(p + 0.5) - lambda(p - 0.5)));
    if (p < -10 || p > n + 10) continue;
    const double peak = 4 * (std::isfinite(l.intensity) ? l.intensity : 100);
    for (int i = std::max(0, static_cast<int>(p - 8 * sigma)); i < std::min(n, static_cast<int>(p + 8 * sigma) + 1); ++i)
      y[i] += peak * std::exp(-0.5 * (i - p) * (i - p) / (sigma * sigma));
  }
  Random random{7};
  std::string csv = "Pixel,Counts\n";
  char line[64];
  for (int i = 0; i < n; ++i) {
    const double counts = std::min(65535.0, std::max(0.0, y[i] + std::sqrt(y[i] + 25) * random.normal()));
    std::snprintf(line, sizeof line, "%d,%.0f\n", i, counts);
    csv += line;
  }
  return csv;
}

}  // namespace

namespace {

// Frames of one synthetic setup: a slit spectrograph onto a 1024 x 256
// camera, the trace tilted by 2 degrees and curved by 3 px, a Gaussian
// profile 2 px wide; 5600 to about 9300 A. The star (continuum and
// absorption lines) and a neon-argon lamp through the same aperture, with
// photon noise (gain 1.5) and read noise 5, as 16-bit integers.
constexpr double kFrameStart = 5600, kFrameStep = 3.4, kFrameBend = 2e-4;
double frame_lambda(double x) { return kFrameStart + kFrameStep * x + kFrameBend * x * x; }
double frame_position(double lambda) {
  return (-kFrameStep + std::sqrt(kFrameStep * kFrameStep + 4 * kFrameBend * (lambda - kFrameStart))) / (2 * kFrameBend);
}

// The star's absorption lines (A): H-alpha, Na D, the O2 A band, the Ca II triplet.
constexpr std::array<double, 6> kStarLines{6562.8, 5892.9, 7605.0, 8498.0, 8542.1, 8662.1};

bool write_frame(const std::string& path, const prismalux::Frame& f, const char* object, bool integers) {
  std::remove(path.c_str());
  fitsfile* out = nullptr;
  int status = 0;
  fits_create_diskfile(&out, path.c_str(), &status);
  long naxes[3] = {f.width, f.height, f.channels};
  fits_create_img(out, integers ? USHORT_IMG : FLOAT_IMG, f.channels > 1 ? 3 : 2, naxes, &status);
  fits_write_key(out, TSTRING, "OBJECT", const_cast<char*>(object), nullptr, &status);
  fits_write_key(out, TSTRING, "DATE-OBS", const_cast<char*>("2026-12-18T21:30:00"), "synthetic", &status);
  double exptime = 120, gain = 1.5;
  fits_write_key(out, TDOUBLE, "EXPTIME", &exptime, "s", &status);
  fits_write_key(out, TDOUBLE, "GAIN", &gain, "e-/ADU", &status);
  std::vector<float> data(f.pixels.begin(), f.pixels.end());
  if (integers)
    for (float& v : data) v = std::min(65535.f, std::max(0.f, std::round(v)));
  fits_write_img(out, TFLOAT, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
  fits_close_file(out, &status);
  if (status) fits_report_error(stderr, status);
  return status == 0;
}

bool make_frames(const std::string& dir) {
  const auto read = prismalux::load_line_lists("Ne,Ar");
  if (!read.list) return false;
  synthetic::Setup s;
  s.gain = 1.5, s.read_noise = 5, s.sky = 150, s.seed = 11;
  const auto star = [](int channel, double x) {
    const double l = frame_lambda(x);
    double v = 4000 * planck(l, 6500) / planck(6500, 6500) * (1 - 0.15 * channel);
    for (const double line : kStarLines)
      v *= 1 - 0.6 * std::exp(-0.5 * std::pow((x - frame_position(line)) / 1.5, 2));
    return v;
  };
  const auto lamp = [&](int, double x) {
    double v = 5;
    for (const auto& l : read.list->lines) {
      const double p = frame_position(l.wavelength);
      if (p < -10 || p > 1034 || std::fabs(x - p) > 8) continue;
      v += 30 * (std::isfinite(l.intensity) ? std::min(l.intensity, 1000.0) : 100) *
           std::exp(-0.5 * std::pow((x - p) / 0.9, 2));
    }
    return v;
  };
  bool ok = write_frame(dir + "/star-frame.fits", synthetic::make(s, star).frame, "Star (synthetic)", true);
  s.seed = 12;
  ok = write_frame(dir + "/lamp-frame.fits", synthetic::make(s, lamp).frame, "Ne-Ar lamp (synthetic)", true) && ok;
  synthetic::Setup colour = s;
  colour.channels = 3, colour.width = 600, colour.height = 160, colour.centre = 70, colour.seed = 13;
  ok = write_frame(dir + "/star-colour-frame.fits", synthetic::make(colour, star).frame, "Star (synthetic, colour)", true) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "examples";
  const std::string lamp = make_lamp();
  if (lamp.empty()) {
    std::fprintf(stderr, "neon-argon-lamp.csv: the line lists were not found\n");
    return 1;
  }
  if (!write(dir + "/neon-argon-lamp.csv", lamp)) return 1;
  const auto ch = make_channels();
  char line[160];

  std::string csv = "Pixel,Red,Green,Blue\n";
  for (int p = 0; p < kPixels; ++p) {
    std::snprintf(line, sizeof line, "%d,%.2f,%.2f,%.2f\n", p, ch[0][p], ch[1][p], ch[2][p]);
    csv += line;
  }
  std::string txt =
      "# A-type star through a transmission grating, synthetic example for prismaLux\n"
      "# zeroth-order image near pixel 120; Balmer lines H-alpha to H-delta\n"
      "# pixel\tintensity\n";
  for (int p = 0; p < kPixels; ++p) {
    std::snprintf(line, sizeof line, "%d\t%.2f\n", p, ch[0][p] + ch[1][p] + ch[2][p]);
    txt += line;
  }

  // The calibrated example: the green channel on an even wavelength grid
  // from 3800 Å to 7000 Å, as a calibration of this spectrum gives it.
  const double step = 2.0;
  const int n = static_cast<int>((7000 - 3800) / step) + 1;
  prismalux::SpectrumTable cal(n, 2);
  int j = 0;
  for (int k = 0; k < n; ++k) {
    const double lambda = 3800 + k * step;
    while (j + 2 < kPixels && wavelength(j + 1) < lambda) ++j;
    const double t = (lambda - wavelength(j)) / (wavelength(j + 1) - wavelength(j));
    cal(k, 0) = lambda;
    cal(k, 1) = ch[1][j] + t * (ch[1][j + 1] - ch[1][j]);
  }
  std::string error = prismalux::write_new_file_atomically(dir + "/vega-calibrated.fits", [&](int fd) {
                        return prismalux::write_fits(cal, step, {}, fd);
                      }).message;
  if (!error.empty()) std::fprintf(stderr, "vega-calibrated.fits: %s\n", error.c_str());

  const bool ok = make_frames(dir) && write(dir + "/vega-grating.csv", csv) && write(dir + "/vega-grating.txt", txt) &&
                  write_raw_fits(dir + "/vega-grating.fits", ch) && error.empty();
  return ok ? 0 : 1;
}
