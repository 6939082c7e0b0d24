/*
 * Builds the sentences shown when a lamp identification is refused, from the numbers the fit left
 * in an Identification. refusal_text calls refusal_reason for the cause, puts the candidate's
 * numbers before it and one piece of advice after it, then adds remarks on the list's range and on
 * a guessed lamp. untaken_lines_text works apart from these and compares the list, the matches and
 * the detected lines to name what was seen but not used. Nothing here prints or changes its
 * arguments: the callers get a string, empty when there is nothing to say.
 */
#include "dialogue/identify_words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace prismalux {
namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Rounds halves away from zero, so 12.5 gives "13". Counts kept as doubles print without decimals,
// where std::to_string on the double itself would give "6.000000". The value must be finite, as
// lround has no defined result for NaN or infinity.
std::string whole(double v) { return std::to_string(std::lround(v)); }

}  // namespace

// What r.value, r.limit and r.where mean depends on r.code, so a new code needs its own wording
// here. The switch has no default, which lets a compiler that checks enum switches report a code
// without a case.
std::string refusal_reason(const RefusalReason& r) {
  switch (r.code) {
    case Refusal::None:
    case Refusal::NoCandidate:
      return {};
    case Refusal::TooFewDetected:
      return "too few lines in the spectrum";
    case Refusal::TooFewListed:
      return "too few lines in the list";
    case Refusal::TooFewLines:
      return whole(r.value) + " lines fit (at least " + whole(r.limit) + " are needed)";
    case Refusal::RmsAboveLimit:
      return "the RMS (" + fixed(r.value, 3) + " px) is above 0.15 of the lines' width (" + fixed(r.limit, 3) + " px)";
    case Refusal::RmsAbovePromise:
      return "the RMS (" + fixed(r.value, 3) + " px) is above what the lines' errors allow (" + fixed(r.limit, 3) +
             " px): no polynomial follows them";
    case Refusal::Outlier:
      return "a line's leave-one-out residual is " + fixed(r.value, 1) + " times their RMS (at most " + whole(r.limit) + ")";
    case Refusal::Uncertain:
      return "with so few lines the relation is uncertain by " + fixed(r.value, 2) + " px between them (at most " +
             fixed(r.limit, 2) + ")";
    // Both numbers are fractions of the spectrum: 0.42 is written as 42 %.
    case Refusal::NarrowSpan:
      return "the lines span " + whole(100 * r.value) + " % of the spectrum (at least " + whole(100 * r.limit) +
             " % are needed)";
    case Refusal::Chance:
      return "so many matches could be chance at this list's density";
    case Refusal::Merit:
      return "its figure of merit is " + fixed(r.value, 1) + " (at most " + fixed(r.limit, 1) +
             "): too many strong lines or listed lines are left unidentified";
    // Here value is a signed count of list lines and limit carries an RMS, not a bound. A value of
    // -1 reads "1 list line to the blue", 2 reads "2 list lines to the red".
    case Refusal::Ambiguous:
      return "the same lines fit as well " + whole(std::fabs(r.value)) + " list line" +
             (std::fabs(r.value) == 1 ? "" : "s") + (r.value > 0 ? " to the red" : " to the blue") + " (RMS " +
             fixed(r.limit, 3) + " px): the list cannot tell which is right";
    case Refusal::Bends:
      return "the lines near " + whole(r.where) + " px lie " + fixed(std::fabs(r.value), 2) +
             " px off the relation together (at most " + fixed(r.limit, 2) + "): no polynomial follows them there";
  }
  return {};
}

// The first advice whose condition holds is the only one given, so the order of the tests matters:
// too few detected lines comes before anything about ranges or lists, since no option would help
// there. The range and lamp remarks are then appended to whichever advice was chosen.
std::string refusal_text(const Identification& id, const std::string& list_name, Advice by,
                         const std::optional<LampGuess>& guess) {
  std::string numbers = "the best candidate matched " + std::to_string(id.used) + " of " + std::to_string(id.detected) +
                        " detected lines";
  // An RMS that is not finite is left out, so "nan" never reaches the user.
  if (std::isfinite(id.rms_px)) numbers += ", RMS " + fixed(id.rms_px, 3) + " px";
  const std::string why = refusal_reason(id.refusal);
  // Codes without a reason give an empty text; the test keeps an empty pair of brackets out of the
  // sentence.
  const std::string reason = why.empty() ? "" : " (" + why + ")";
  std::string advice;
  if (id.detected < 6)
    advice = "Fewer than six lines stand out of the noise: a longer exposure of the lamp, or another channel.";
  else if (by == Advice::CommandLine && !id.had_range)
    advice = "Give the approximate range of the spectrum with --range (e.g. --range 3800-7500); is " + list_name +
             " the lamp's list (--lines)?";
  else if (by == Advice::CommandLine)
    advice = "Check --range and the list (--lines " + list_name + "); each end of the range within a tenth of the span.";
  else if (id.hint == "current calibration")
    // The user's own lines were the start: not the same advice again.
    advice = "The lines the calibration was made from were refined; check the list (" + list_name +
             "), or mark more lines across the spectrum with mode 4.";
  else if (!id.had_range)
    advice = "Give the approximate range of the spectrum (e.g. 3800-7500), or mark two lines with mode 3 first; is " +
             list_name + " the lamp's list?";
  else
    advice = "Check the range and the list (" + list_name + "), or mark two lines with mode 3 first.";
  // Where the candidate puts the spectrum beyond the list's lines, no line
  // can be matched there: said, with how far the spectrum runs.
  if (id.used >= 3 && !id.relation.coef.empty() && std::isfinite(id.list_min) && std::isfinite(id.list_max)) {
    // The relation may fall with the pixel position, so its two ends are sorted first. The list
    // must fall short by more than 5 % of the span: for a spectrum from 3800 to 7800 A the margin
    // is 200 A, so a list ending at 7500 A is mentioned and one ending at 7650 A is not.
    const double a = id.relation(id.xmin), b = id.relation(id.xmax);
    const double lo = std::min(a, b), hi = std::max(a, b), margin = 0.05 * (hi - lo);
    if (std::isfinite(hi) && hi > id.list_max + margin)
      advice += " No listed line above " + whole(id.list_max) + " A: the spectrum runs to about " + whole(hi) + " A.";
    if (std::isfinite(lo) && lo < id.list_min - margin)
      advice += " No listed line below " + whole(id.list_min) + " A: the spectrum runs from about " + whole(lo) + " A.";
  }
  if (guess)
    advice += " The lines look like " + guess->spectrum + ": try " +
              (by == Advice::CommandLine ? "--lines " + guess->list : "the list " + guess->list) + ".";
  return "No identification: " + numbers + reason + ". " + advice;
}

// Works in two passes that cannot name the same list line twice: the first takes matches the fit
// did not use, the second takes list lines with no match at all. Without a relation resting on at
// least three lines no position can be predicted, and the result is empty.
std::string untaken_lines_text(const Identification& id, const LineSearch& found, const LineList& list) {
  if (id.used < 3 || id.relation.coef.empty()) return {};
  struct Untaken {
    double snr;
    std::string text;
  };
  std::vector<Untaken> lines;
  const auto name_of = [](const std::string& name, double w) { return name.empty() ? whole(w) + " A" : name; };
  const auto seen = [&](double at) {
    const DetectedLine* best = nullptr;
    for (const auto& d : found.lines)
      if (std::fabs(d.position - at) <= std::max(id.median_fwhm, 1.0) && (!best || d.snr > best->snr)) best = &d;
    return best;
  };
  // Matched, but left out of the fit.
  for (const IdentifiedLine& l : id.lines) {
    if (l.used()) continue;
    const DetectedLine* d = seen(l.position);
    if (!d || d->snr < 10) continue;
    std::string why;
    switch (l.use) {
      case LineUse::Clipped: why = fixed(std::fabs(l.residual_px), 2) + " px off the relation"; break;
      case LineUse::Blend: why = "a blend: another list line within its width"; break;
      case LineUse::TooWide: why = "too wide: two lines seen as one"; break;
      case LineUse::Saturated: why = "saturated"; break;
      case LineUse::LeftOut: why = "left out by you"; break;
      case LineUse::Used: break;
    }
    lines.push_back({d->snr, name_of(l.name, l.wavelength) + " at " + fixed(l.position, 1) + " px (" + why + ")"});
  }
  // Not matched at all: a line seen near where the relation puts it.
  for (const ListLine& k : list.lines) {
    // Wavelengths are compared within a tiny tolerance instead of for equality, so rounding cannot
    // make a matched line look unmatched.
    const bool matched = std::any_of(id.lines.begin(), id.lines.end(), [&](const IdentifiedLine& l) {
      return std::fabs(l.wavelength - k.wavelength) < 1e-6;
    });
    if (matched) continue;
    // The relation gives a wavelength for a pixel, so it has to be inverted here. That may yield
    // no position, and a position outside the spectrum cannot have been seen.
    const auto at = position_of(id.relation, k.wavelength, 0.5 * (id.xmin + id.xmax));
    if (!at || *at < id.xmin || *at > id.xmax) continue;
    const DetectedLine* d = seen(*at);
    if (!d || d->snr < 10) continue;
    // A detection within 0.5 px of an identified line already belongs to that line. Without this
    // test a close neighbour in the list would be reported as seen on the strength of the same
    // peak.
    const bool taken = std::any_of(id.lines.begin(), id.lines.end(), [&](const IdentifiedLine& l) {
      return std::fabs(l.position - d->position) < 0.5;
    });
    if (taken) continue;
    lines.push_back({d->snr, name_of(k.name, k.wavelength) + " at " + fixed(d->position, 1) + " px (" +
                                 fixed(std::fabs(d->position - *at), 2) + " px from where the relation puts it)"});
  }
  if (lines.empty()) return {};
  // Equal strengths keep their order, so matched lines stay ahead of unmatched ones.
  std::stable_sort(lines.begin(), lines.end(), [](const Untaken& a, const Untaken& b) { return a.snr > b.snr; });
  std::string text = "Lines of the list seen in the arc but not taken: ";
  // With eight lines, six are written out and the text ends in "and 2 more".
  for (size_t k = 0; k < std::min<size_t>(lines.size(), 6); ++k) text += (k ? ", " : "") + lines[k].text;
  if (lines.size() > 6) text += " and " + std::to_string(lines.size() - 6) + " more";
  return text + ".";
}

}  // namespace prismalux
