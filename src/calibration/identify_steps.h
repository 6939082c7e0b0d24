// The steps of identification (identify.cpp runs them): the vote, growing
// and matching, refinement, the gate. Shared by those files only.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration/identify.h"
#include "calibration/identify_limits.h"
#include "calibration/polynomial_fit.h"

namespace prismalux::identify_steps {

using Curve = std::function<double(double)>;  // px -> Å

// A detected line matched to a list line.
struct Pair {
  int peak = 0;
  int line = 0;
};

struct Fitted {
  Polynomial p;  // its scaled_coef alone is set: the relation in t = (x - p.shift) / p.scale
  int order = 1;
  std::vector<Pair> pairs;
  std::vector<double> loo_px;  // leave-one-out residuals, px
  double loo_rms = INFINITY;   // their RMS, px
  double loo_chi = INFINITY;   // RMS of each divided by its line's standard error (as weighted)
  // Each residual divided by its line's standard error and by sqrt(1 - h):
  // the leave-one-out residual scaled by its expected spread, so that a
  // lone line at an end (high leverage) or a faint one is no outlier for
  // that alone. And their RMS.
  std::vector<double> z;
  double z_rms = INFINITY;  // (robust: 1.4826 times their median, at least 1)
  Eigen::MatrixXd cov;         // of the coefficients in t, scaled by the reduced chi-square
  double rms_px = INFINITY;
  double rms_angstrom = INFINITY;
  // Its shape is a reference's, only moved (shifted and stretched) onto
  // these lines: how it extrapolates is the reference's, not theirs.
  bool shape_from_reference = false;
};

inline double slope_at(const Curve& c, double x) { return c(x + 0.5) - c(x - 0.5); }

struct Search {
  const std::vector<DetectedLine>& peaks;
  const std::vector<double>& waves;
  const LineList& list;
  double xmin, xmax, fwhm;
  int requested_order;
  // The lines of the pattern search (ListLine::searched): their
  // wavelengths, and each one's index in `waves`.
  const std::vector<double>& searched_waves;
  const std::vector<int>& searched_index;
  double pixel = 1;  // a recorded pixel in px (LineSearch::pixel)
};

// Freedom of the search that found a solution, for the test against chance:
// how many distinguishable positions the constant and the linear term could
// take (the higher terms each count 0.1 N / w: a dispersion that changes by
// up to a tenth across the spectrum).
struct Freedom {
  double constant_px;  // range of the wavelength at the centre, in px
  double linear;       // range of the dispersion, as a factor of N / w
};

// Candidate relations from the spacings of three lines at a time: the
// ratio of the two spacings of three detected lines is matched to the same
// ratio of three list lines, and each match votes for a dispersion and a
// wavelength at the centre. The most voted places give the starts.
struct Candidate {
  std::vector<Pair> pairs;  // the correspondences that voted for it
  int votes = 0;
};

// A robust first curve through a candidate's correspondences: a straight
// line (or with six or more, a parabola) with the outliers left out.
struct Start {
  Curve curve;
  double lo = 0, hi = 0;     // px: where its lines are
  std::vector<Pair> pairs;   // its lines (none: matched by the curve)
};

// Fitting (identify_fit.cpp).
// (error_floor: no line's position is better, POSITION_ERROR_FLOOR of a
// recorded pixel.)
Fitted fit_pairs(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, std::vector<Pair> pairs,
                 int order, double error_floor = POSITION_ERROR_FLOOR);
Fitted fit_pairs(const Search& s, std::vector<Pair> pairs, int order);
double prediction_error(const Fitted& f, double x);
// The RMS (px) a solution's lines may leave.
double promised_rms(const Search& s, const Fitted& f);

// Growing and matching (identify_grow.cpp).
std::vector<Pair> match(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, const Curve& curve,
                        const std::function<double(double)>& tol_at);
std::vector<Pair> match(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, const Curve& curve,
                        double tol);
std::vector<Pair> near_pairs(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, const Fitted& f,
                             double spreads, double floor);
// The tolerance (px) for matching at x with the fit `f`: its uncertainty
// there, at least `floor`; 0 (no match) where it is above `tol`.
double certain_tolerance(const Fitted& f, const Fitted* next_order, double x, double tol, double floor);
std::optional<Fitted> grow(const std::vector<DetectedLine>& peaks, const std::vector<double>& waves, Curve curve,
                           double lo, double hi, double xmin, double xmax, double tol, double final_tol,
                           const std::vector<Pair>& seed = {}, double error_floor = POSITION_ERROR_FLOOR);
std::optional<Start> first_curve(const Search& s, std::vector<Pair> pairs);

// The vote (identify_vote.cpp).
std::vector<Candidate> vote(const Search& s, double d_lo, double d_hi, double c_lo, double c_hi);

// Refinement (identify_refine.cpp).
// The height a list line is expected at, by the `seen` pairs: the median
// of their heights over their list intensities, per spectrum ("Ar II"),
// times its intensity; 0 for a spectrum none of whose lines is seen (not
// lit), NaN without an intensity or without any line seen.
class ExpectedHeights {
 public:
  ExpectedHeights(const Search& s, const std::vector<Pair>& seen);
  double operator()(size_t j) const;

 private:
  const Search& s_;
  bool any_seen_;
  std::vector<std::pair<std::string, double>> per_spectrum_;
};
std::vector<char> blended(const Search& s, const Curve& curve, const std::vector<Pair>& seen);
bool too_wide(const Search& s, const Pair& pr);
// How well a fit's lines support it with `terms` free parameters: the
// Bayesian information criterion n ln S^2 + terms ln n of the RMS S of
// their n leave-one-out residuals over their errors (each at most 5 times
// their median: a blend does not decide; S of 1 or less counts as 1: no
// fit is chosen to follow the noise).
double information(const Search& s, const Fitted& g, int terms);
Fitted ordered_fit(const Search& s, const std::vector<Pair>& pairs, int requested, std::vector<int>& gone);
Fitted trim_ends(const Search& s, Fitted f, std::vector<int>& gone);
Fitted largest_group(const Search& s, Fitted f, std::vector<int>& gone);
Fitted confirm_ends(const Search& s, Fitted f, std::vector<int>& gone);
Fitted refine(const Search& s, const Fitted& start, std::vector<char>& rejected_lines);
// A line alone at an end beyond a gap of more than END_GAP of the spectrum
// that the others do not predict alone (predicted_alone) taken off (its
// list line to `gone`) and the rest refitted.
Fitted drop_lone_ends(const Search& s, Fitted f, std::vector<int>& gone);

// Growth to the lamp's reach (identify_reach.cpp).
bool predicted_alone(const Search& s, const Fitted& g, const Fitted* next, const Pair& pr);
Fitted reach_out(const Search& s, Fitted f, std::vector<char>& rejected_lines);

// The lines used moved k list lines over (|k| up to AMBIGUOUS_SHIFTS) and
// fitted again: the first k that fits as well and its RMS (px), or 0.
std::pair<int, double> ambiguous_shift(const Search& s, const Fitted& f);

// The gate (identify_gate.cpp).
double log_binomial_tail(int n, int k, double p);
// The list lines the lamp shows, by the `identified` pairs: of each
// spectrum one of whose lines is identified, those as bright as its
// faintest identified line or brighter.
std::vector<char> shown_lines(const Search& s, const std::vector<Pair>& identified);
// The figure of merit of a relation over lo..hi px with the `identified`
// pairs (used or not): RMS / (0.1 FWHM) + the fraction of the strongest
// detected lines left unidentified / 0.3 + the fraction of the list's lines
// (of the spectra the lamp shows, as bright as their faintest identified
// line) left unidentified / 0.3. Right solutions score low.
double figure_of_merit(const Search& s, const Fitted& f, const std::vector<Pair>& identified, double lo, double hi);
Identification judge(const Search& s, const Fitted& f, const std::vector<char>& rejected_lines, const Freedom& freedom,
                     const std::string& hint);

}  // namespace prismalux::identify_steps
