// The synthetic lamp family: success rates of the identification with the
// range hint and blind, wrong solutions accepted, the RMS at high S/N, and
// the time per spectrum. Usage: identify_family [cases per list] [lists...]
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/identify.h"
#include "calibration/identify_report.h"
#include "dialogue/identify_words.h"
#include "calibration/shipped_lists.h"
#include "support/synthetic_lamp.h"

using namespace prismalux;

namespace {

struct Tally {
  int cases = 0, correct = 0, refused = 0, wrong = 0, precise_cases = 0, precise = 0;
  int refused_right_lines = 0;  // refused by the gate, though every line it matched was the right one
  int bright_cases = 0, bright_precise = 0;  // RMS of the lines that are themselves at S/N >= 100
  std::vector<double> ms;
  void print(const char* what) const {
    std::vector<double> t = ms;
    std::sort(t.begin(), t.end());
    std::printf("  %-6s %4d cases: correct %5.1f %%  refused %5.1f %%  wrong accepted %d   RMS <= 0.05 px at S/N >= 100: %d of %d   "
                "time median %.2f ms, 95 %% %.2f ms\n         refused with every matched line right (the relation not precise enough): %d;"
                " RMS of the lines at S/N >= 100 <= 0.05 px: %d of %d\n",
                what, cases, 100.0 * correct / std::max(cases, 1), 100.0 * refused / std::max(cases, 1), wrong, precise,
                precise_cases, t.empty() ? 0 : t[t.size() / 2], t.empty() ? 0 : t[t.size() * 95 / 100], refused_right_lines, bright_precise, bright_cases);
  }
};

void run(Tally& tally, const LampCase& lamp, const IdentifyHint& hint, bool verbose, std::uint64_t seed) {
  const auto t0 = std::chrono::steady_clock::now();
  const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
  tally.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  ++tally.cases;
  if (!id.accepted) {
    ++tally.refused;
    bool right = id.used >= 6;
    for (const auto& l : id.lines) {
      double x = l.position;
      for (int k = 0; k < 30; ++k) x -= (lamp.wavelength(x) - l.wavelength) / lamp.slope(x);
      if (l.used() && std::fabs(x - l.position) > 1) right = false;
    }
    if (right) ++tally.refused_right_lines;
    if (verbose)
      std::printf("    refused (worst %.2f px) seed %llu %s d=%.3f n=%ld snr=%.0f fwhm=%.1f nl=%.3f in=%d: %s\n",
                  id.used > 0 ? worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)) : NAN,
                  static_cast<unsigned long long>(seed), lamp.lists.c_str(), lamp.dispersion, static_cast<long>(lamp.raw.rows()),
                  lamp.snr, lamp.fwhm, lamp.nonlinearity, lamp.lines_in_range, refusal_text(id, "the list").c_str());
    return;
  }
  const double worst = worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max));
  if (worst <= 0.3) {
    ++tally.correct;
  } else {
    ++tally.wrong;
    std::printf("    WRONG seed %llu %s d=%.3f n=%ld snr=%.0f fwhm=%.1f: worst %.2f px, %d lines, rms %.3f px, order %d, chance %.2g\n",
                static_cast<unsigned long long>(seed), lamp.lists.c_str(), lamp.dispersion, static_cast<long>(lamp.raw.rows()),
                lamp.snr, lamp.fwhm, worst, id.used, id.rms_px, id.order, id.chance); std::printf("      merit %.2f span %.2f valid %.0f-%.0f\n", id.merit, id.span, id.valid_min, id.valid_max);
  }
  if (lamp.snr >= 100) {
    ++tally.precise_cases;
    if (id.rms_px <= 0.05) ++tally.precise;
  }
  // The lines measured at S/N >= 100 (their own height over the noise,
  // from the fit's error: S/N ~ FWHM / (2.35 error)), in any lamp.
  double sq = 0;
  int n = 0;
  for (const auto& l : id.lines)
    if (l.used() && l.error > 0 && l.fwhm / (2.3548 * l.error) >= 100) sq += l.residual_px * l.residual_px, ++n;
  if (n >= 3) {
    ++tally.bright_cases;
    if (std::sqrt(sq / n) <= 0.05) ++tally.bright_precise;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* one = std::getenv("SEED")) {  // one case in detail: SEED=n identify_family 0 LIST
    const LineListRead full = load_line_lists(argc > 2 ? argv[2] : "Ne");
    const LampCase lamp = make_lamp(std::strtoull(one, nullptr, 10), *full.list, argv[2]);
    IdentifyHint hint;
    if (!std::getenv("BLIND")) hint.range = lamp.range;
    const Identification id = identify_lines(lamp.raw, 1, lamp.given, hint);
    std::printf("d=%.3f n=%ld snr=%.0f fwhm=%.2f nl=%.3f range %.0f-%.0f\n%s\norder %d rms %.4f px used %d detected %d span %.2f chance %.2g\n",
                lamp.dispersion, static_cast<long>(lamp.raw.rows()), lamp.snr, lamp.fwhm, lamp.nonlinearity, lamp.range.first,
                lamp.range.second, id.accepted ? "accepted" : refusal_text(id, "the list").c_str(), id.order, id.rms_px, id.used, id.detected, id.span, id.chance);
    for (const auto& l : id.lines) {
      double truth_x = l.position;
      for (int k = 0; k < 30; ++k) truth_x -= (lamp.wavelength(truth_x) - l.wavelength) / lamp.slope(truth_x);
      std::printf("  %9.3f +- %.3f  fwhm %.2f  %9.2f %-12s res %+.4f px  truth %+.4f px %s\n", l.position, l.error, l.fwhm, l.wavelength,
                  l.name.c_str(), l.residual_px, l.position - truth_x, line_use_text(l.use));
    }
    std::printf("worst error %.3f px\n", worst_error_px(lamp, id.relation, std::make_pair(id.valid_min, id.valid_max)));
    return 0;
  }
  const int per_list = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<std::string> lists;
  for (int i = 2; i < argc; ++i) lists.push_back(argv[i]);
  if (lists.empty()) lists = {"Ne", "Ar", "Kr", "Xe", "Ne,Ar", "Hg,Ar", "Ne,Kr", "Ar,Xe", "He", "Hg", "Cd", "Zn"};
  const bool verbose = std::getenv("VERBOSE") != nullptr;
  const std::vector<std::string> rich = {"Ne", "Ar", "Kr", "Xe", "Ne,Ar", "Hg,Ar", "Ne,Kr", "Ar,Xe"};
  Tally all_range, all_blind;
  Tally by_snr[3];  // range hint, S/N 10-30, 30-100, 100-1000
  for (const auto& name : lists) {
    const LineListRead full = load_line_lists(name);
    if (!full.list) {
      std::printf("%s: %s\n", name.c_str(), full.error.c_str());
      return 1;
    }
    const bool is_rich = std::find(rich.begin(), rich.end(), name) != rich.end();
    Tally range, blind;
    for (int k = 0; k < per_list; ++k) {
      const std::uint64_t seed = std::hash<std::string>{}(name) + static_cast<std::uint64_t>(k);
      const LampCase lamp = make_lamp(seed, *full.list, name);
      if (lamp.lines_in_range < 8) continue;
      IdentifyHint hint;
      hint.range = lamp.range;
      {
        Tally& bin = by_snr[lamp.snr < 30 ? 0 : lamp.snr < 100 ? 1 : 2];
        const int before = range.correct, refused = range.refused, wrong = range.wrong;
        run(range, lamp, hint, verbose, seed);
        ++bin.cases;
        bin.correct += range.correct - before;
        bin.refused += range.refused - refused;
        bin.wrong += range.wrong - wrong;
      }
      if (is_rich) run(blind, lamp, {}, verbose, seed);
    }
    std::printf("%s\n", name.c_str());
    range.print("range");
    if (is_rich) blind.print("blind");
    for (Tally* t : {&range, &blind}) {
      Tally& into = t == &range ? all_range : all_blind;
      into.cases += t->cases, into.correct += t->correct, into.refused += t->refused, into.wrong += t->wrong;
      into.precise_cases += t->precise_cases, into.precise += t->precise;
      into.refused_right_lines += t->refused_right_lines;
      into.bright_cases += t->bright_cases, into.bright_precise += t->bright_precise;
      into.ms.insert(into.ms.end(), t->ms.begin(), t->ms.end());
    }
  }
  const char* bins[] = {"S/N 10-30", "S/N 30-100", "S/N 100-1000"};
  for (int b = 0; b < 3; ++b)
    std::printf("Range hint, %s: %d cases, correct %.1f %%, refused %.1f %%, wrong accepted %d\n", bins[b], by_snr[b].cases,
                100.0 * by_snr[b].correct / std::max(by_snr[b].cases, 1), 100.0 * by_snr[b].refused / std::max(by_snr[b].cases, 1),
                by_snr[b].wrong);
  std::printf("All lists\n");
  all_range.print("range");
  std::printf("Rich lists (Ne, Ar, Kr, Xe and their combinations)\n");
  all_blind.print("blind");
  return all_range.wrong + all_blind.wrong > 0 ? 1 : 0;
}
