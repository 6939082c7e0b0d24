#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <ostream>
#include <set>

#include "base/parallel.h"
#include "base/printable.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/workspace.h"
#include "output/kept_content.h"

namespace prismalux {
namespace {

std::string normal(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : abs).lexically_normal().string();
}

std::string progress_bar(size_t done, size_t total, double seconds) {
  const int width = 30;
  const int filled = total ? static_cast<int>(width * done / total) : width;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
  char text[160];
  std::snprintf(text, sizeof text, "\r[%s%s] %zu/%zu  %.1f files/s  %.0f s left ", std::string(filled, '#').c_str(),
                std::string(width - filled, ' ').c_str(), done, total, rate, left);
  return text;
}

}  // namespace

bool batch_option(const std::string& name, const std::string& value, BatchOptions& o, std::string& error) {
  if (name == "--force") {
    o.force = true;
  } else if (name == "--format") {
    if (value != "csv" && value != "text" && value != "fits")
      error = "--format is csv, text or fits, not \"" + value + "\"";
    o.format = value == "csv" ? SpectrumFormat::Csv : value == "text" ? SpectrumFormat::Text : SpectrumFormat::Fits;
  } else if (name == "--output-dir") {
    if (value.empty()) error = "--output-dir needs a folder";
    o.output_dir = value;
  } else if (name == "--jobs") {
    const auto v = parse_whole(value);
    if (!v || *v < 1 || *v > 1024) error = "--jobs takes a number from 1 to 1024, not \"" + value + "\"";
    else o.jobs = static_cast<int>(*v);
  } else {
    return false;
  }
  return true;
}

std::string output_in(const std::string& dir, const std::string& base) {
  if (dir.empty()) return base;
  return dir + (dir.back() == '/' ? "" : "/") + file_part(base);
}

Plan plan_outputs(const std::vector<std::string>& files, const std::vector<std::string>& also_read,
                  std::vector<std::string> outputs, const std::string& output_dir) {
  const size_t n = files.size();
  Plan plan;
  plan.outputs = std::move(outputs);
  plan.known.resize(n);
  std::vector<std::pair<std::string, size_t>> seen;
  std::vector<std::string> inputs;
  std::set<std::pair<dev_t, ino_t>> input_ids;  // the inputs as files, whatever their spelling
  std::vector<std::string> read_by_run = files;
  read_by_run.insert(read_by_run.end(), also_read.begin(), also_read.end());
  for (const auto& f : read_by_run) {
    inputs.push_back(normal(f));
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) input_ids.emplace(st.st_dev, st.st_ino);
  }
  std::sort(inputs.begin(), inputs.end());
  for (size_t i = 0; i < n; ++i) {
    const std::string key = normal(plan.outputs[i]);
    const auto earlier = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == key; });
    if (earlier != seen.end()) {
      plan.known[i] = Outcome{Outcome::Failed, files[i] + ": its output " + plan.outputs[i] + " is also that of " +
                                                   files[earlier->second]};
      continue;
    }
    seen.emplace_back(key, i);
    bool over_input = std::binary_search(inputs.begin(), inputs.end(), key);
    struct stat st {};
    if (::stat(plan.outputs[i].c_str(), &st) == 0) over_input = over_input || input_ids.count({st.st_dev, st.st_ino});
    if (over_input) plan.known[i] = Outcome{Outcome::Failed, files[i] + ": its output " + plan.outputs[i] + " is an input"};
  }
  if (!output_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
  }
  return plan;
}

std::optional<Outcome> before_writing(const std::string& name, const std::string& output, bool force,
                                      std::vector<std::string>& notes) {
  // An output whose write in place was killed is put back first: it is
  // never taken for a finished one.
  const Earlier earlier = recover_interrupted_write(output);
  if (earlier.kind == Earlier::Busy) return Outcome{Outcome::Failed, output + ": being written by another run"};
  if (earlier.kind == Earlier::Failed)
    return Outcome{Outcome::Failed, name + ": " + output + " was left half-written and its old content cannot be put back (" +
                                        earlier.message + ")"};
  // One left half-written with its old content gone is not done: it is
  // made again.
  std::error_code ec;
  if (!force && earlier.kind != Earlier::Lost && std::filesystem::exists(output, ec))
    return Outcome{Outcome::Skipped, name + ": skipped, " + output + " exists (--force replaces it)"};
  if (earlier.kind == Earlier::Lost) notes.push_back(output + " made again: " + earlier.message);
  return std::nullopt;
}

Outcome after_writing(const WriteStatus& status, const std::string& name, const std::string& output, Outcome done) {
  if (status.kind == WriteStatus::Stopped) return {Outcome::Failed, name + ": interrupted; nothing was written"};
  if (status.kind == WriteStatus::Busy) return {Outcome::Failed, output + ": " + status.message};
  if (!status.ok()) return {Outcome::Failed, name + ": cannot write " + output + ": " + status.message};
  return done;
}

std::string done_line(const std::string& name, const std::string& output, const std::vector<std::string>& notes) {
  std::string line = name + " -> " + output;
  for (size_t k = 0; k < notes.size(); ++k) line += (k ? "; " : " (") + notes[k] + (k + 1 == notes.size() ? ")" : "");
  return line;
}

Summary run_batch(const std::vector<std::string>& files, int jobs, const Plan& plan,
                  const std::function<Outcome(size_t)>& one, std::ostream& out, std::ostream& err, bool progress) {
  const size_t n = files.size();
  const auto started = std::chrono::steady_clock::now();
  Summary sum;
  TerminationGuard terminations;
  const auto work = [&](size_t i, Outcome& r) {
    if (plan.known[i]) {
      r = *plan.known[i];
      return;
    }
    try {
      r = one(i);
    } catch (const std::bad_alloc&) {
      r = {Outcome::Failed, files[i] + ": not enough memory"};
    }
  };
  // The progress bar's own control sequences go beneath the filter that
  // shows the control characters of names.
  std::ostream bar(unfiltered(err));
  const auto clear_bar = [&] {
    err.flush();
    bar << "\r\033[K" << std::flush;
  };
  const auto print = [&](size_t i, Outcome& r) {
    if (progress) clear_bar();
    (r.kind == Outcome::Failed ? err : out) << r.line << '\n';
    sum.done += r.kind == Outcome::Done;
    sum.failed += r.kind == Outcome::Failed;
    sum.skipped += r.kind == Outcome::Skipped;
    out.flush();
    if (progress) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      err.flush();
      bar << progress_bar(i + 1, n, s) << std::flush;
    }
    return true;
  };
  run_in_order<Outcome>(n, static_cast<size_t>(jobs), n, work, print, [] { return !stop_requested(); });
  sum.not_started = n - sum.done - sum.failed - sum.skipped;
  if (progress) clear_bar();
  return sum;
}

}  // namespace prismalux
