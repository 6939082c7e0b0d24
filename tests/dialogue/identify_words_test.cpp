// A refused identification in words, as mode 6 and prismalux identify say it.
#include "dialogue/identify_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "calibration/identify_limits.h"
#include "calibration/shipped_lists.h"
#include "support/scripted.h"
#include "support/synthetic_lamp.h"

namespace prismalux {
namespace {

using testing::list_of;


TEST(IdentifyWords, RefusalsSayTheNumbersTheReasonAndWhatToTry) {
  // Noise alone: too few lines, with the advice for that.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0, 1);
  SpectrumTable flat(500, 2);
  for (int i = 0; i < 500; ++i) flat(i, 0) = i, flat(i, 1) = 3 + noise(rng);
  const Identification none = identify_lines(flat, 1, list_of("Ne"), {});
  ASSERT_FALSE(none.accepted);
  const std::string text = refusal_text(none, "Ne");
  EXPECT_EQ(text.rfind("No identification: the best candidate matched ", 0), 0u) << text;
  EXPECT_NE(text.find("Fewer than six lines stand out of the noise"), std::string::npos) << text;

  // The gate's reasons, worded from their numbers.
  const struct {
    RefusalReason reason;
    const char* words;
  } cases[] = {
      {{Refusal::TooFewLines, 4, 6}, "4 lines fit (at least 6 are needed)"},
      {{Refusal::RmsAboveLimit, 0.4123, 0.3}, "the RMS (0.412 px) is above 0.15 of the lines' width (0.300 px)"},
      {{Refusal::Outlier, 4.26, MAX_SCALED_RESIDUAL}, "a line's leave-one-out residual is 4.3 times their RMS (at most 3)"},
      {{Refusal::NarrowSpan, 0.42, 0.5}, "the lines span 42 % of the spectrum (at least 50 % are needed)"},
      {{Refusal::Chance, 0.2, MAX_CHANCE}, "so many matches could be chance at this list's density"},
      {{Refusal::Merit, 5.26, 4.5},
       "its figure of merit is 5.3 (at most 4.5): too many strong lines or listed lines are left unidentified"},
      {{Refusal::Bends, -0.384, 0.2, 1003.4},
       "the lines near 1003 px lie 0.38 px off the relation together (at most 0.20): no polynomial follows them there"},
      {{Refusal::NoCandidate}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_reason(c.reason), c.words);

  // With enough lines: a search without a range is told to give one.
  Identification id;
  id.detected = 40;
  id.used = 7;
  id.rms_px = 0.5;
  id.refusal = {Refusal::RmsAboveLimit, 0.5, 0.3};
  EXPECT_EQ(refusal_text(id, "Ne,Ar"),
            "No identification: the best candidate matched 7 of 40 detected lines, RMS 0.500 px (the RMS (0.500 px) is "
            "above 0.15 of the lines' width (0.300 px)). Give the approximate range of the spectrum (e.g. 3800-7500), "
            "or mark two lines with mode 3 first; is Ne,Ar the lamp's list?");
  // The command line names its options, never a menu mode.
  EXPECT_TRUE(refusal_text(id, "Ne,Ar", Advice::CommandLine).ends_with("with --range (e.g. --range 3800-7500); is Ne,Ar the lamp's list (--lines)?"));
  id.had_range = true;
  EXPECT_TRUE(refusal_text(id, "Ne,Ar").ends_with(". Check the range and the list (Ne,Ar), or mark two lines with mode 3 first."));
  EXPECT_EQ(refusal_text(id, "Ne,Ar", Advice::CommandLine).find("mode"), std::string::npos);
  // Another lamp's list that identifies the lines is named, as each asks for it.
  const LampGuess neon{"Ne", "Ne I"};
  EXPECT_TRUE(refusal_text(id, "Hg", Advice::Menu, neon).ends_with(" The lines look like Ne I: try the list Ne."));
  EXPECT_TRUE(refusal_text(id, "Hg", Advice::CommandLine, neon).ends_with(" The lines look like Ne I: try --lines Ne."));
  // A refine of the user's own calibration (mode 3) is not told to mark two
  // lines with mode 3 again; a candidate that puts the spectrum beyond the
  // list's last line says so.
  Identification refined = id;
  refined.hint = "current calibration";
  refined.xmin = 0, refined.xmax = 2000;
  refined.relation.coef = {3.25, 5700};  // 5700 A at px 0, 12200 A at 2000
  refined.list_min = 4000, refined.list_max = 9784.5;
  const std::string words = refusal_text(refined, "He,Ar");
  EXPECT_EQ(words.find("mode 3"), std::string::npos) << words;
  EXPECT_TRUE(words.ends_with("or mark more lines across the spectrum with mode 4. No listed line above 9785 A: the "
                              "spectrum runs to about 12200 A."))
      << words;
  refined.list_max = 12500;  // the list reaches: nothing said
  EXPECT_EQ(refusal_text(refined, "He,Ar").find("No listed line"), std::string::npos);
  // The words of an ambiguous solution.
  EXPECT_EQ(refusal_reason({Refusal::Ambiguous, -4, 0.0031}),
            "the same lines fit as well 4 list lines to the blue (RMS 0.003 px): the list cannot tell which is right");
}

}  // namespace
}  // namespace prismalux

namespace prismalux {
namespace {

TEST(UntakenLines, TheListsLinesSeenButNotTakenAreNamedWithWhy) {
  Identification id;
  id.used = 5;
  id.relation = Relation::linear(0, 2, 5000);  // 5000 A at 0 px, 2 A/px
  id.xmin = 0, id.xmax = 1000, id.median_fwhm = 3;
  IdentifiedLine clipped;
  clipped.position = 100, clipped.wavelength = 5200, clipped.name = "Ne I 5200", clipped.residual_px = -0.8;
  clipped.use = LineUse::Clipped;
  IdentifiedLine used;
  used.position = 500, used.wavelength = 6000;
  id.lines = {clipped, used};
  LineSearch found;
  for (const auto& [at, snr] : {std::pair{100.0, 50.0}, {300.0, 80.0}, {500.0, 90.0}, {700.0, 5.0}}) {
    DetectedLine d;
    d.position = at, d.snr = snr;
    found.lines.push_back(d);
  }
  LineList list;
  for (const double w : {5200.0, 5601.0, 6000.0, 6400.0, 9000.0}) {
    ListLine l;
    l.wavelength = w;
    list.lines.push_back(l);
  }
  EXPECT_EQ(untaken_lines_text(id, found, list),
            "Lines of the list seen in the arc but not taken: 5601 A at 300.0 px (0.50 px from where the relation puts "
            "it), Ne I 5200 at 100.0 px (0.80 px off the relation).");
  id.lines[0].use = LineUse::Used;
  found.lines[1].snr = 6;
  EXPECT_EQ(untaken_lines_text(id, found, list), "");
}

}  // namespace
}  // namespace prismalux
