// Calibration mode 3, then mode 6's refine, on real arcs, as a user would
// do them: two lamp lines marked at about 20 % and 80 % of the span of the
// lamp's lines (clicked around their true places, their wavelengths typed),
// then mode 6 with the lamp's lists refining that calibration. Each
// calibration made is written as NAME.cal for scripts/measure-arcs --refine
// to score.
//
//   refine_arcs ARCS_FOLDER OUTPUT_FOLDER
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calibration/line_list.h"
#include "calibration/shipped_lists.h"
#include "dialogue/calibrate.h"
#include "dialogue/load.h"
#include "output/export.h"
#include "support/scripted.h"

using namespace prismalux;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: refine_arcs ARCS_FOLDER OUTPUT_FOLDER\n");
    return 2;
  }
  const std::string arcs = argv[1], out = argv[2];
  std::filesystem::create_directories(out);
  std::ifstream index_file(arcs + "/index.json");
  const nlohmann::json index = nlohmann::json::parse(index_file);
  for (const auto& arc : index["arcs"]) {
    const std::string name = arc["name"];
    std::string lamps;
    for (const auto& l : arc["lamps"]) lamps += (lamps.empty() ? "" : ",") + l.get<std::string>();
    // The truth: wavelength per pixel.
    std::ifstream t(arcs + "/" + name + ".truth.csv");
    std::string row;
    std::getline(t, row);
    std::vector<double> truth;
    while (std::getline(t, row)) truth.push_back(std::stod(row.substr(row.find(',') + 1)));
    testing::Harness h;
    if (!try_load(h.s, arcs + "/" + name + ".csv")) continue;
    const SpectrumTable& raw = h.s.ws.dat0;
    const long n = static_cast<long>(truth.size());
    const auto position_of = [&](double w) {
      for (long i = 0; i + 1 < n; ++i)
        if ((truth[i] - w) * (truth[i + 1] - w) <= 0) return static_cast<double>(i) + (w - truth[i]) / (truth[i + 1] - truth[i]);
      return static_cast<double>(NAN);
    };
    // The flux's level and noise, to tell the lines the lamp shows.
    std::vector<double> flux(raw.col(1).data(), raw.col(1).data() + raw.rows()), diff;
    for (size_t i = 1; i < flux.size(); ++i) diff.push_back(std::fabs(flux[i] - flux[i - 1]));
    std::vector<double> sorted = flux;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    std::nth_element(diff.begin(), diff.begin() + static_cast<long>(diff.size() / 2), diff.end());
    const double level = sorted[sorted.size() / 2], noise = 1.4826 * diff[diff.size() / 2] / std::sqrt(2.0);
    // The lines a user marks: listed ones of the pattern search, not the
    // faint or rare lines listed only to be matched.
    LineList list = *load_line_lists(lamps).list;
    std::erase_if(list.lines, [](const ListLine& l) { return !l.searched; });
    struct Shown {
      double wavelength, at;
    };
    std::vector<Shown> shown;
    for (const auto& k : list.lines) {
      const double p = position_of(k.wavelength);
      if (!std::isfinite(p) || p < 0.05 * n || p > 0.95 * n) continue;
      bool alone = true;
      for (const auto& o : list.lines) {
        const double q = position_of(o.wavelength);
        alone = alone && (o.wavelength == k.wavelength || !(std::fabs(q - p) < 10));
      }
      const long i = std::lround(p);
      if (alone && flux[static_cast<size_t>(i)] > level + 20 * noise) shown.push_back({k.wavelength, p});
    }
    if (shown.size() < 2) {
      std::printf("%s: fewer than two lamp lines to mark\n", name.c_str());
      continue;
    }
    const auto [lo, hi] = std::minmax_element(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.at < b.at; });
    const double from = lo->at, to = hi->at;
    const auto nearest = [&](double x) {
      return *std::min_element(shown.begin(), shown.end(), [&](const Shown& a, const Shown& b) { return std::fabs(a.at - x) < std::fabs(b.at - x); });
    };
    const Shown a = nearest(from + 0.2 * (to - from)), b = nearest(from + 0.8 * (to - from));
    char w1[32], w2[32];
    std::snprintf(w1, sizeof w1, "%.3f", a.wavelength);
    std::snprintf(w2, sizeof w2, "%.3f", b.wavelength);
    h.input(std::string("y\n") + w1 + "\ny\n" + w2 + "\n");
    h.plots.scripts = {{}, testing::click(1, a.at - 6) + testing::click(3, a.at + 6), {},
                       testing::click(1, b.at - 6) + testing::click(3, b.at + 6), {}};
    calibrate(h.s, 2, false);
    if (!h.s.ws.calibrated()) {
      std::printf("%s: mode 3 did not calibrate\n", name.c_str());
      continue;
    }
    h.input(lamps + "\ny\n\ny\n");
    h.s.io.print("---");
    calibrate_automatic(h.s);
    const std::string said = h.output();
    const bool refined = said.find("Identified ") != std::string::npos;
    std::printf("%s: marked %s A at %.1f px and %s A at %.1f px; %s\n", name.c_str(), w1, a.at, w2, b.at,
                refined ? "refined" : "refine refused");
    if (refined && h.s.ws.calibration) write_calibration_file(*h.s.ws.calibration, out + "/" + name + ".cal");
  }
  return 0;
}
