// Line-profile and polynomial fits against scipy.optimize.curve_fit and
// numpy.polyfit (reference/fits.txt, made by reference/make_reference.py),
// and against known line centres.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <Eigen/LU>

#include "calibration/gauss_fit.h"
#include "dialogue/fit_window.h"
#include "calibration/polynomial_fit.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

std::vector<double> numbers(std::istringstream& in) {
  std::vector<double> v;
  std::string word;
  while (in >> word) v.push_back(word == "nan" ? NAN : std::stod(word));
  return v;
}

struct Attempt {
  int sgn = 0;
  std::vector<double> start;
  bool ok = false;
  std::vector<double> params;
};
struct GaussRef {
  std::string name;
  std::vector<double> x, y;
  std::vector<Attempt> attempts;
};
struct PolyRef {
  std::string name;
  int order = 0;
  std::vector<double> x, y, coef;
  std::optional<double> rss;
};

void read_reference(std::vector<GaussRef>& gauss_refs, std::vector<PolyRef>& poly_refs) {
  std::ifstream f(PRISMALUX_SOURCE_DIR "/tests/calibration/reference/fits.txt");
  ASSERT_TRUE(f) << "reference file missing";
  std::string line;
  bool poly = false;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "gauss") {
      poly = false;
      gauss_refs.emplace_back();
      in >> gauss_refs.back().name;
    } else if (key == "poly") {
      poly = true;
      poly_refs.emplace_back();
      in >> poly_refs.back().name;
    } else if (key == "order") {
      in >> poly_refs.back().order;
    } else if (key == "x" || key == "y") {
      auto v = numbers(in);
      auto& target = poly ? (key == "x" ? poly_refs.back().x : poly_refs.back().y)
                          : (key == "x" ? gauss_refs.back().x : gauss_refs.back().y);
      target = std::move(v);
    } else if (key == "sgn") {
      gauss_refs.back().attempts.emplace_back();
      in >> gauss_refs.back().attempts.back().sgn;
    } else if (key == "start") {
      gauss_refs.back().attempts.back().start = numbers(in);
    } else if (key == "result") {
      std::string verdict;
      in >> verdict;
      gauss_refs.back().attempts.back().ok = verdict == "ok";
      gauss_refs.back().attempts.back().params = numbers(in);
    } else if (key == "coef") {
      poly_refs.back().coef = numbers(in);
    } else if (key == "rss") {
      std::string v;
      in >> v;
      if (v != "none") poly_refs.back().rss = std::stod(v);
    }
  }
}

void expect_close(double ours, double ref, double rel, const std::string& what) {
  if (std::isnan(ref)) {
    EXPECT_TRUE(std::isnan(ours)) << what;
    return;
  }
  EXPECT_NEAR(ours, ref, rel * std::max(1.0, std::fabs(ref))) << what;
}

class Reference : public ::testing::Test {
 protected:
  void SetUp() override { read_reference(gauss_refs, poly_refs); }
  std::vector<GaussRef> gauss_refs;
  std::vector<PolyRef> poly_refs;
};

TEST_F(Reference, GaussFitsAgreeWithCurveFit) {
  ASSERT_GE(gauss_refs.size(), 10u);
  // Fits whose minimum is poorly defined (no line, a step, the wrong kind of
  // line): only the verdict must agree.
  const std::set<std::string> ill_posed = {"noise_only", "step", "zeros", "retry"};
  for (const auto& ref : gauss_refs) {
    ASSERT_EQ(ref.attempts.size(), 2u) << ref.name;
    for (const auto& a : ref.attempts) {
      const std::string what = ref.name + " sgn " + std::to_string(a.sgn);
      const GaussFit fit = fit_gauss_once(ref.x, ref.y, a.sgn);
      for (int i = 0; i < 5; ++i) expect_close(fit.start[i], a.start[i], 1e-9, what + " start " + std::to_string(i));
      EXPECT_EQ(fit.converged, a.ok) << what;
      const bool right_kind = &a == &ref.attempts[0];
      if (fit.converged && a.ok && right_kind && !ill_posed.count(ref.name)) {
        for (int i = 0; i < 3; ++i) expect_close(fit.params[i], a.params[i], 1e-6, what + " param " + std::to_string(i));
        // Slope and intercept are strongly correlated far from x = 0; the
        // continuum they give under the line is what is determined.
        const double xc = (ref.x.front() + ref.x.back()) / 2;
        expect_close(fit.params[3] * xc + fit.params[4], a.params[3] * xc + a.params[4], 1e-6, what + " continuum");
      }
    }
  }
}

TEST_F(Reference, PolynomialsAgreeWithPolyfit) {
  ASSERT_GE(poly_refs.size(), 6u);
  for (const auto& ref : poly_refs) {
    const PolynomialFit fit = fit_polynomial(ref.x, ref.y, ref.order);
    EXPECT_EQ(fit.rss.has_value(), ref.rss.has_value()) << ref.name;
    if (fit.rss && ref.rss) {
      EXPECT_NEAR(*fit.rss, *ref.rss, 1e-6 * std::max(1.0, *ref.rss)) << ref.name;
    }
    if (ref.name.find("equal") != std::string::npos) continue;  // minimum-norm solutions differ by scaling
    ASSERT_EQ(fit.p.coef.size(), static_cast<Eigen::Index>(ref.coef.size())) << ref.name;
    // High orders: numpy's own coefficients are only as good as its
    // conditioning, so compare the polynomials where they are used.
    for (double x : ref.x) {
      double v = 0;
      for (double c : ref.coef) v = v * x + c;
      EXPECT_NEAR(fit.p(x), v, 1e-6 * std::max(1.0, std::fabs(v))) << ref.name << " at " << x;
    }
    if (ref.order <= 2) {
      for (size_t i = 0; i < ref.coef.size(); ++i)
        expect_close(fit.p.coef[static_cast<Eigen::Index>(i)], ref.coef[i], 1e-6, ref.name + " coef");
    }
  }
}

TEST_F(Reference, RetryWithTheOppositeSignOpensOneWindow) {
  const auto it = std::find_if(gauss_refs.begin(), gauss_refs.end(), [](const auto& r) { return r.name == "retry"; });
  ASSERT_NE(it, gauss_refs.end());
  testing::ScriptedPlots plots;
  const auto centre = fit_gauss(plots, it->x, it->y, +1);
  ASSERT_TRUE(centre);
  // A fit of noise: the best of the attempts, in the region.
  EXPECT_EQ(*centre, fit_line(it->x, it->y, +1).params[1]);
  EXPECT_GE(*centre, it->x.front());
  EXPECT_LE(*centre, it->x.back());
  ASSERT_EQ(plots.windows.size(), 1u);
  const auto& w = plots.windows[0];
  ASSERT_EQ(w.drawings.size(), 3u);
  EXPECT_EQ(w.drawings[0].style, Style::BlueDots);
  EXPECT_EQ(w.drawings[1].style, Style::Red);
  // The model on a 0.01 grid from the first sample, every value below the last.
  EXPECT_EQ(w.drawings[1].x.size(), 1900u);
  EXPECT_EQ(w.drawings[1].x.front(), it->x.front());
  EXPECT_LT(w.drawings[1].x.back(), it->x.back());
  // The centre as a vertical line; the residuals under the plot.
  EXPECT_EQ(w.drawings[2].style, Style::GreenDashed);
  EXPECT_EQ(w.drawings[2].x, std::vector<double>(2, *centre));
  ASSERT_EQ(w.lower.size(), 2u);
  ASSERT_EQ(w.lower[1].y.size(), it->y.size());
  EXPECT_NEAR(w.lower[1].y[3], it->y[3] - gauss(it->x[3], fit_line(it->x, it->y, +1).params), 1e-9);
  EXPECT_EQ(w.lower_ylabel, "Data - fit");
  EXPECT_EQ(w.xlabel, "Position (px)");
  EXPECT_EQ(w.ylabel, "Intensity");
  EXPECT_NE(w.caption.find("centre"), std::string::npos);
  EXPECT_NE(w.caption.find("FWHM"), std::string::npos);
  EXPECT_FALSE(w.legend);
}

// Known centres on sloping continua. Without noise the fit finds them
// exactly; with noise at a signal-to-noise ratio of 50 (line height or depth
// over the noise of one sample) they carry no bias above 0.02 px, and scatter
// no more than the statistical limit allows.
TEST(FitGauss, CentresOfSyntheticLines) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> frac(0, 1);
  struct Kind {
    int sgn;
    double amp, sigma, slope, level;
    int n;
  };
  const Kind kinds[] = {{1, 2500, 2.5, 0.6, 80, 40},
                        {1, 4000, 1.2, 0.0, 60, 16},
                        {-1, -800, 3.5, -0.9, 2400, 50},
                        {-1, -400, 5.0, 0.2, 1500, 70}};
  for (const auto& k : kinds) {
    const int trials = 200;
    double bias = 0, sq = 0, exact = 0;
    for (int trial = 0; trial < trials; ++trial) {
      const double x0 = 1000 + k.n / 2 + frac(rng) - 0.5;
      std::vector<double> x, y, clean;
      for (int i = 0; i < k.n; ++i) {
        const double xi = 1000 + i;
        x.push_back(xi);
        clean.push_back(gauss(xi, {k.amp, x0, k.sigma, k.slope, k.level}));
        y.push_back(clean.back() + std::fabs(k.amp) / 50 * noise(rng));
      }
      const GaussFit noisy = fit_line(x, y, k.sgn), perfect = fit_line(x, clean, k.sgn);
      ASSERT_TRUE(noisy.converged && perfect.converged);
      bias += (noisy.params[1] - x0) / trials;
      sq += std::pow(noisy.params[1] - x0, 2) / trials;
      exact = std::max(exact, std::fabs(perfect.params[1] - x0));
    }
    // Cramer-Rao limit for the centre alone; fitting width and continuum as
    // well widens it somewhat.
    const double limit = std::sqrt(2 * k.sigma / std::sqrt(M_PI)) / 50;
    EXPECT_LT(exact, 1e-6);
    EXPECT_LT(std::fabs(bias), 0.02);
    EXPECT_LT(std::sqrt(sq), 2 * limit);
    std::printf("sgn %+d sigma %.1f px: noise-free error %.1e px, SNR 50: bias %+.4f px, rms %.4f px (limit %.4f)\n",
                k.sgn, k.sigma, exact, bias, std::sqrt(sq), limit);
  }
}

// A line of known centre on a continuum, sampled at x = 0, 1, ... 129, with
// an optional neighbour well outside every region around the line.
struct SweepLine {
  double amp, sigma, slope;
  bool neighbour;
  static constexpr double kCentre = 60.37;
  double at(double x) const {
    double v = 1000 + slope * (x - kCentre) + amp * std::exp(-0.5 * std::pow((x - kCentre) / sigma, 2));
    if (neighbour) v += 0.8 * amp * std::exp(-0.5 * std::pow((x - kCentre - 42) / 1.5, 2));
    return v;
  }
};

// Every region whose borders lie within 30 px of the line, that holds its
// centre +- 2 sigma and at least 15 samples, in steps of `step` px.
template <typename Each>
void for_each_region(double sigma, double step, Each each) {
  const double c = SweepLine::kCentre;
  for (double left = c - 30; left <= c - 2 * sigma; left += step)
    for (double right = c + 2 * sigma; right <= c + 30; right += step) {
      if (std::floor(right) - std::ceil(left) + 1 < 15) continue;
      each(left, right);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSweepStep = 3;  // the instrumented build: every third border
#else
constexpr double kSweepStep = 1;
#endif

TEST(FitLine, FindsTheLineFromEverySensibleRegion) {
  int regions = 0, misses = 0;
  double worst = 0;
  for (double sigma : {1.0, 2.5, 4.0, 6.0})
    for (double amp : {1000.0, -250.0})
      for (double slope : {0.0, 4.0})
        for (bool neighbour : {false, true})
          for (int sgn : {1, -1})  // as the zeroth order (a peak) and as a known line (a dip) is measured
            for_each_region(sigma, kSweepStep, [&](double left, double right) {
              const SweepLine line{amp, sigma, slope, neighbour};
              std::vector<double> x, y;
              for (int i = 0; i < 130; ++i)
                if (i > left && i < right) x.push_back(i), y.push_back(line.at(i));
              const GaussFit f = fit_line(x, y, sgn);
              const double error = f.converged ? std::fabs(f.params[1] - SweepLine::kCentre) : INFINITY;
              ++regions;
              if (error > 1e-6) {
                ++misses;
                if (misses < 10)
                  ADD_FAILURE() << "sigma " << sigma << " amp " << amp << " slope " << slope << " neighbour "
                                << neighbour << " sgn " << sgn << " region " << left << ".." << right << ": centre "
                                << f.params[1];
              }
              worst = std::max(worst, error);
            });
  std::printf("%d regions, %d missed, largest error %.2e px\n", regions, misses, worst);
  EXPECT_EQ(misses, 0);
}

TEST(FitLine, NoBiasAndLittleScatterAtSignalToNoise50InEveryRegion) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0, 1);
  const int trials = 40;
  for (double sigma : {1.5, 3.0, 5.0})
    for (double amp : {1000.0, -400.0})
      for (int sgn : {1, -1})
        for_each_region(sigma, 4, [&](double left, double right) {
          const SweepLine line{amp, sigma, 3.0, false};
          double bias = 0, sq = 0;
          for (int t = 0; t < trials; ++t) {
            std::vector<double> x, y;
            for (int i = 0; i < 130; ++i)
              if (i > left && i < right) x.push_back(i), y.push_back(line.at(i) + std::fabs(amp) / 50 * noise(rng));
            const GaussFit f = fit_line(x, y, sgn);
            ASSERT_TRUE(f.converged);
            bias += (f.params[1] - SweepLine::kCentre) / trials;
            sq += std::pow(f.params[1] - SweepLine::kCentre, 2) / trials;
          }
          // The limit of the earlier tests: twice the Cramer-Rao bound of the
          // centre alone. In the narrowest regions (little continuum on
          // either side) the bound of the whole model, centre, width and
          // continuum fitted together, lies above that; no estimator does
          // better, so there the scatter may reach 1.5 times that bound.
          const double centre_only = std::sqrt(2 * sigma / std::sqrt(M_PI)) / 50;
          Eigen::MatrixXd j(0, 5);
          for (int i = 0; i < 130; ++i) {
            if (!(i > left && i < right)) continue;
            const double d = i - SweepLine::kCentre, e = std::exp(-0.5 * d * d / (sigma * sigma));
            j.conservativeResize(j.rows() + 1, 5);
            j.row(j.rows() - 1) << e, amp * e * d / (sigma * sigma), amp * e * d * d / std::pow(sigma, 3), i, 1;
          }
          const double whole_model =
              std::fabs(amp) / 50 * std::sqrt((j.transpose() * j).inverse()(1, 1));
          const double limit = std::max(2 * centre_only, 1.5 * whole_model);
          const std::string where = "sigma " + std::to_string(sigma) + " amp " + std::to_string(amp) + " sgn " +
                                    std::to_string(sgn) + " region " + std::to_string(left) + ".." +
                                    std::to_string(right);
          // The bias estimate itself scatters by rms / sqrt(trials).
          EXPECT_LT(std::fabs(bias), 0.02 + 3 * std::sqrt(sq / trials)) << where;
          EXPECT_LT(std::sqrt(sq), limit) << where;
        });
}

TEST(FitPolynomial, ContinuumWeightsRepeatedSamples) {
  // A 15-sample region: indices 5..9 are both among the first and the last
  // ten, so they weigh twice in the continuum.
  std::vector<double> x, y;
  for (int i = 0; i < 15; ++i) {
    x.push_back(i);
    y.push_back(i < 5 ? 0.0 : 10.0);
  }
  const GaussFit fit = fit_gauss_once(x, y, 1);
  std::vector<double> cx, cy;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
    cx.push_back(x[i]);
    cy.push_back(y[i]);
  }
  const auto line = fit_polynomial(cx, cy, 1);
  EXPECT_DOUBLE_EQ(fit.start[3], line.p.coef[0]);
  EXPECT_DOUBLE_EQ(fit.start[4], line.p.coef[1]);
}

TEST(FitPolynomial, HighOrderOnPixelPositionsInTheThousands) {
  std::vector<double> x, y;
  for (int i = 0; i < 12; ++i) {
    const double p = 200 + 330 * i;
    x.push_back(p);
    y.push_back(3000 + 2 * p + 1e-5 * p * p - 3e-12 * std::pow(p, 4) + 1e-25 * std::pow(p, 9));
  }
  const auto fit = fit_polynomial(x, y, 9);
  ASSERT_TRUE(fit.rss);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(fit.p(x[i]), y[i], 1e-7 * y[i]);
}

}  // namespace
}  // namespace prismalux

namespace prismalux {
namespace {

TEST(LineFit, KnownNoiseWeighsTheSamples) {
  // A line at 50.0 whose right half was measured a hundred times noisier,
  // with a disturbance there: weighted by the noise, the centre stays; the
  // weights of samples without a known noise are the typical one.
  std::vector<double> x, y, noise;
  for (int i = 30; i <= 70; ++i) {
    const double d = i - 50.0;
    x.push_back(i);
    y.push_back(100 + 1000 * std::exp(-0.5 * d * d / 4) + (i >= 52 && i <= 54 ? 300 : 0));
    noise.push_back(i > 51 ? 100.0 : 1.0);
  }
  const GaussFit plain = fit_line(x, y, 1), weighted = fit_line(x, y, 1, true, noise);
  ASSERT_TRUE(plain.converged && weighted.converged);
  EXPECT_GT(std::fabs(plain.params[1] - 50), 0.1);
  EXPECT_LT(std::fabs(weighted.params[1] - 50), 0.02);
  std::vector<double> unknown = noise;
  unknown[0] = NAN, unknown[1] = 0;
  EXPECT_NEAR(fit_line(x, y, 1, true, unknown).params[1], weighted.params[1], 1e-3);
}

}  // namespace
}  // namespace prismalux
