/*
 * Gets the pixel position of one spectral line by letting the user mark it and fitting a profile
 * to the marked samples. choose_channels supplies channel numbers counted from 1, which are also
 * the column numbers in dat0, as column 0 holds the positions. For each of them measure_line opens
 * a window through select_region, fits the samples between the borders and asks for approval.
 * Accepted positions, errors and channel numbers go into three parallel vectors, which
 * channels_disagree compares before the plain mean is returned.
 */
#include "dialogue/measure.h"

#include <cctype>
#include <cmath>

#include "dialogue/fit_window.h"
#include "console/line_editor.h"
#include "dialogue/plot.h"

namespace prismalux {

// The three vectors must be equally long and in the same order. Errors of 0.03 and 0.04 px combine
// to 0.05, so positions 512.40 and 512.60 are 0.20 px apart, beyond the 0.15 allowed, and give the
// note.
std::optional<std::string> channels_disagree(const std::vector<double>& positions, const std::vector<double>& errors,
                                             const std::vector<int>& channels) {
  for (size_t i = 0; i < positions.size(); ++i)
    for (size_t j = i + 1; j < positions.size(); ++j) {
      const double combined = std::hypot(errors[i], errors[j]);
      const double apart = std::abs(positions[i] - positions[j]);
      // A fit without a usable error makes the combined error non-finite, and that pair is passed
      // over.
      if (std::isfinite(combined) && apart > 3 * combined)
        return "Note: channels " + std::to_string(channels[i]) + " and " + std::to_string(channels[j]) + " put the line " +
               format_rounded(apart, 2) + " px apart, more than three times their combined error (" +
               format_rounded(combined, 2) + " px): the mean may not be where the line is.";
    }
  return std::nullopt;
}

std::vector<int> choose_channels(Session& s) {
  const int c = channel_count_capped(s.ws.dat0);
  if (c <= 1) return {1};
  std::string question = "Color channel to fit - ";
  for (int i = 1; i <= c; ++i) question += std::to_string(i) + " / ";
  question += "a (all): ";
  for (;;) {
    const std::string answer = s.io.ask(question);
    if (answer == "a") {
      std::vector<int> all;
      for (int i = 1; i <= c; ++i) all.push_back(i);
      return all;
    }
    const auto n = parse_whole(answer);
    // The range is checked before the cast, so a huge number cannot wrap into a valid channel.
    if (n && *n >= 1 && *n <= c) return {static_cast<int>(*n)};
    s.io.print("Please answer a channel number from 1 to " + std::to_string(c) + " or a.");
  }
}

std::optional<double> measure_line(Session& s, LineKind kind, const std::vector<int>& channels) {
  const bool zeroth = kind == LineKind::ZerothOrder;
  const char* heading = zeroth ? "\nSelect region with 0th order spectra:" : "\nSelect region with known spectral line:";
  const char* title = zeroth ? "Select region with 0th order spectra for channel "
                             : "Select region with known spectral line for channel ";
  const int sgn = zeroth ? 1 : -1;
  const SpectrumTable& dat0 = s.ws.dat0;

  std::vector<double> positions, errors;
  std::vector<int> fitted;  // the channel of each position
  // Starts over with all channels when none of them gave a position, so the mean below always has
  // something to divide by.
  for (;;) {
    for (int c : channels) {
      std::optional<std::pair<Range, Range>> zoom;  // kept when the fit is repeated
      for (;;) {
        s.io.print(heading);
        s.io.print("Channel " + std::to_string(c));
        s.io.print("Left click - left border");
        s.io.print("Right click - right border");
        const Selection sel = select_region(s, dat0, c, title + std::to_string(c), zoom);
        // Leaving here also drops the positions already accepted in earlier channels.
        if (!sel.usable()) {
          if (interrupt_pending()) return std::nullopt;  // Ctrl-C closed the window: the menu says so
          std::string why = sel.problem();
          // problem() has a text whenever the selection is not usable, so there is a first
          // character. The cast is needed because toupper is undefined for negative char values.
          why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
          s.io.print(why + ": the calibration ends, and nothing was changed.");
          return std::nullopt;
        }
        const double left = sel.left, right = sel.right;

        std::vector<double> rx, ry, rn;
        // A spectrum extracted from a frame knows each sample's noise: the
        // fit weighs by it.
        const bool noise = s.ws.noise.rows() == dat0.rows() && c - 1 < s.ws.noise.cols();
        for (Eigen::Index i = 0; i < dat0.rows(); ++i) {
          const double x = dat0(i, 0);
          // Samples exactly on a border are left out: borders 100 and 104 over whole pixels give
          // 101, 102 and 103.
          if (x > left && x < right) {
            rx.push_back(x);
            ry.push_back(dat0(i, c));
            if (noise) rn.push_back(s.ws.noise(i, c - 1));
          }
        }
        // Stays NaN unless the fit writes an error, which channels_disagree then skips.
        double error = NAN;
        const auto pos = fit_gauss(s.plots, rx, ry, sgn, true,
                                   (zeroth ? "Fit of the 0th order, channel " : "Fit of the known line, channel ") +
                                       std::to_string(c),
                                   &error, rn);
        if (!pos) {
          zoom = sel.view;
          s.io.prompt("Problem with fitting. Select different region.");
          s.io.wait_enter();
          continue;
        }
        if (s.io.ask("Is fitted profile good? (y/n) ") == "y") {
          positions.push_back(*pos);
          errors.push_back(error);
          fitted.push_back(c);
          s.io.print("Peak possition: " + format_rounded(*pos, 2));
          break;
        }
        zoom = sel.view;
        // "n" abandons the whole measurement, "y" fits this channel again in the same view, and
        // any other answer goes on to the next channel with no position from this one.
        const std::string again = s.io.ask("Repeat fitting? (y/n) ");
        if (again == "n") return std::nullopt;
        if (again != "y") break;
      }
    }
    if (!positions.empty()) break;
    // Not one channel gave a position: the line is measured again.
    s.io.print("No position was accepted for this line; please measure it again.");
  }
  double sum = 0;
  for (double p : positions) sum += p;
  const double mean = sum / static_cast<double>(positions.size());
  // With a single channel the same number was already printed on acceptance.
  if (channels.size() > 1) s.io.print("Peak possition: " + format_rounded(mean, 2));
  if (s.io.interactive()) {
    if (const auto note = channels_disagree(positions, errors, fitted)) s.io.print(*note);
  }
  return mean;
}

}  // namespace prismalux
