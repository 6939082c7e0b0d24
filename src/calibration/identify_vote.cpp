#include "calibration/identify_steps.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_map>

namespace prismalux::identify_steps {

std::vector<Candidate> vote(const Search& s, double d_lo, double d_hi, double c_lo, double c_hi) {
  const std::vector<DetectedLine>& peaks = s.peaks;
  const double xc = 0.5 * (s.xmin + s.xmax), n_px = s.xmax - s.xmin;
  // The strongest lines take part (at most 60).
  std::vector<int> strong(peaks.size());
  std::iota(strong.begin(), strong.end(), 0);
  std::sort(strong.begin(), strong.end(), [&](int a, int b) { return peaks[static_cast<size_t>(a)].height > peaks[static_cast<size_t>(b)].height; });
  if (strong.size() > 60) strong.resize(60);
  std::sort(strong.begin(), strong.end());
  // List lines in the range the hint allows.
  std::vector<int> lines;
  for (size_t j = 0; j < s.waves.size(); ++j)
    if (s.list.lines[j].searched && s.waves[j] >= c_lo - 0.5 * d_hi * n_px && s.waves[j] <= c_hi + 0.5 * d_hi * n_px)
      lines.push_back(static_cast<int>(j));
  constexpr int kPeakSkip = 4, kLineSkip = 6;
  // The list's triples in bins of their spacing ratio, each bin ordered by
  // the triple's width (log Å): a detected triple looks only at the ratios
  // it could be and at the widths its span allows at the hint's dispersions.
  struct Triple {
    double ratio, log_width;
    int a, b, c;
  };
  constexpr int kRatioBins = 256;
  std::vector<std::vector<Triple>> bins(kRatioBins);
  for (size_t a = 0; a < lines.size(); ++a)
    for (size_t b = a + 1; b < lines.size() && b <= a + kLineSkip; ++b)
      for (size_t c = b + 1; c < lines.size() && c <= b + kLineSkip; ++c) {
        const double la = s.waves[static_cast<size_t>(lines[a])], lb = s.waves[static_cast<size_t>(lines[b])],
                     lc = s.waves[static_cast<size_t>(lines[c])];
        if (lc - la > d_hi * n_px) break;
        if (!(lc > la)) continue;
        const double ratio = (lb - la) / (lc - la);
        bins[static_cast<size_t>(std::clamp(static_cast<int>(ratio * kRatioBins), 0, kRatioBins - 1))].push_back(
            {ratio, std::log(lc - la), lines[a], lines[b], lines[c]});
      }
  for (auto& bin : bins)
    std::sort(bin.begin(), bin.end(), [](const Triple& x, const Triple& y) { return x.log_width < y.log_width; });

  constexpr double kLogStep = 0.02, kCentreStep = 0.01;
  auto key_of = [&](double d, double centre, int dir) -> long long {
    const long long kd = static_cast<long long>(std::floor(std::log(std::fabs(d)) / kLogStep));
    const double width = std::exp((static_cast<double>(kd) + 0.5) * kLogStep) * n_px * kCentreStep;
    const long long kc = static_cast<long long>(std::floor(centre / width));
    return ((kd + 1000) << 32) ^ ((kc + (1LL << 28)) << 1) ^ (dir > 0 ? 1 : 0);
  };
  // Every vote: its place, and the three correspondences it stands for.
  struct Vote {
    long long key;
    std::array<int, 6> pairs;  // detected i, j, k; list a, b, c
  };
  std::vector<Vote> votes;
  const double log_lo = std::log(d_lo), log_hi = std::log(d_hi);
  for (size_t i = 0; i < strong.size(); ++i)
    for (size_t j = i + 1; j < strong.size() && j <= i + kPeakSkip; ++j)
      for (size_t k = j + 1; k < strong.size() && k <= j + kPeakSkip; ++k) {
        const double pi = peaks[static_cast<size_t>(strong[i])].position, pj = peaks[static_cast<size_t>(strong[j])].position,
                     pk = peaks[static_cast<size_t>(strong[k])].position;
        const double span = pk - pi;
        if (!(span > 0)) continue;
        const double r = (pj - pi) / span, tol = 0.5 / span + 0.004, log_span = std::log(span);
        for (int dir : {1, -1}) {
          const double want = dir > 0 ? r : 1 - r;
          const int first = std::max(0, static_cast<int>((want - tol) * kRatioBins));
          const int last = std::min(kRatioBins - 1, static_cast<int>((want + tol) * kRatioBins));
          for (int bin = first; bin <= last; ++bin) {
            const auto& triples = bins[static_cast<size_t>(bin)];
            auto it = std::lower_bound(triples.begin(), triples.end(), log_span + log_lo,
                                       [](const Triple& t, double v) { return t.log_width < v; });
            for (; it != triples.end() && it->log_width <= log_span + log_hi; ++it) {
              if (std::fabs(it->ratio - want) > tol) continue;
              const double la = s.waves[static_cast<size_t>(it->a)], lc = s.waves[static_cast<size_t>(it->c)];
              const double d = dir * (lc - la) / span;
              const double centre = dir > 0 ? la + d * (xc - pi) : lc + d * (xc - pi);
              if (centre < c_lo || centre > c_hi) continue;
              votes.push_back({key_of(d, centre, dir), dir > 0 ? std::array<int, 6>{strong[i], strong[j], strong[k], it->a, it->b, it->c}
                                                             : std::array<int, 6>{strong[i], strong[j], strong[k], it->c, it->b, it->a}});
            }
          }
        }
      }
  std::unordered_map<long long, int> counts;
  counts.reserve(votes.size());
  for (const auto& v : votes) ++counts[v.key];
  if (counts.empty()) return {};

  // Places by their votes with their neighbours' (the non-linearity spreads
  // a solution over a few places), the best few, apart from each other.
  auto unpack = [](long long key) {
    return std::array<long long, 3>{(key >> 32) - 1000, ((key & 0xffffffffLL) >> 1) - (1LL << 28), key & 1};
  };
  auto pack = [](long long kd, long long kc, long long dir) { return ((kd + 1000) << 32) ^ ((kc + (1LL << 28)) << 1) ^ dir; };
  std::vector<std::pair<int, long long>> scored;
  for (const auto& [key, count] : counts) {
    const auto [kd, kc, dir] = unpack(key);
    int sum = 0;
    for (long long a = -1; a <= 1; ++a)
      for (long long b = -1; b <= 1; ++b)
        if (const auto it = counts.find(pack(kd + a, kc + b, dir)); it != counts.end()) sum += it->second;
    scored.push_back({sum, key});
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  std::vector<long long> chosen;
  for (const auto& [score, key] : scored) {
    if (chosen.size() >= 12) break;
    const auto [kd, kc, dir] = unpack(key);
    bool near = false;
    for (long long c : chosen) {
      const auto [ckd, ckc, cdir] = unpack(c);
      if (cdir == dir && std::llabs(ckd - kd) <= 2 && std::llabs(ckc - kc) <= 2) near = true;
    }
    if (!near) chosen.push_back(key);
  }
  std::unordered_map<long long, size_t> owner;  // a place (and its neighbours) -> candidate
  for (size_t c = 0; c < chosen.size(); ++c) {
    const auto [kd, kc, dir] = unpack(chosen[c]);
    for (long long a = -1; a <= 1; ++a)
      for (long long b = -1; b <= 1; ++b) owner.emplace(pack(kd + a, kc + b, dir), c);
  }
  std::vector<std::unordered_map<long long, int>> pair_votes(chosen.size());
  for (const auto& v : votes) {
    const auto it = owner.find(v.key);
    if (it == owner.end()) continue;
    for (size_t q = 0; q < 3; ++q) ++pair_votes[it->second][(static_cast<long long>(v.pairs[q]) << 32) | v.pairs[q + 3]];
  }
  std::vector<Candidate> out;
  for (size_t c = 0; c < chosen.size(); ++c) {
    // Each detected line to the list line it was most often matched with;
    // each list line to one detected line.
    std::vector<std::pair<int, long long>> votes;
    for (const auto& [key, n] : pair_votes[c]) votes.push_back({n, key});
    std::sort(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    std::unordered_map<int, int> peak_taken, line_taken;
    Candidate cand;
    for (const auto& [n, key] : votes) {
      const int peak = static_cast<int>(key >> 32), line = static_cast<int>(key & 0xffffffffLL);
      if (peak_taken.count(peak) || line_taken.count(line)) continue;
      peak_taken[peak] = line_taken[line] = 1;
      cand.pairs.push_back({peak, line});
      cand.votes += n;
    }
    std::sort(cand.pairs.begin(), cand.pairs.end(), [](const Pair& a, const Pair& b) { return a.peak < b.peak; });
    out.push_back(std::move(cand));
  }
  return out;
}

}  // namespace prismalux::identify_steps
