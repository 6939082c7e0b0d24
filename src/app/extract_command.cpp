#include "app/extract_command.h"

#include <cmath>
#include <optional>
#include <ostream>
#include <thread>

#include "app/arguments.h"
#include "app/batch.h"
#include "base/text.h"
#include "extraction/extract.h"
#include "input/frame_file.h"
#include "output/export.h"

namespace prismalux {

const char* const kExtractUsage =
    "prismalux extract FRAME... [--hdu N|NAME] [--trace STAR_FRAME] [--band Y0-Y1] [--spectrum K]\n"
    "                [--aperture W] [--background GAP,WIDTH] [--optimal] [--linear]\n"
    "                [--output-dir DIR] [--format fits|csv|text] [--jobs N] [--force]\n";

namespace {

struct Options {
  std::vector<std::string> files;
  std::string hdu, trace_frame;
  std::optional<std::pair<double, double>> band;
  int spectrum = 1;
  ExtractOptions extract;
  bool linear = false;
  BatchOptions batch;
};

std::optional<double> positive(const std::string& v) {
  const auto x = parse_decimal(v);
  if (!x || !std::isfinite(*x) || !(*x > 0)) return std::nullopt;
  return x;
}

std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  const auto split = split_arguments(args,
                                     {"--hdu", "--trace", "--band", "--spectrum", "--aperture", "--background",
                                      "--output-dir", "--format", "--jobs"},
                                     {"--optimal", "--linear", "--force"}, error);
  if (!split) return std::nullopt;
  for (const auto& [name, value] : split->options) {
    if (name == "--optimal") {
      o.extract.optimal = true;
    } else if (name == "--linear") {
      o.linear = true;
    } else if (name == "--hdu") {
      o.hdu = value;
    } else if (name == "--trace") {
      o.trace_frame = value;
    } else if (name == "--band") {
      const auto r = parse_range(value);
      if (!r || r->first < 0 || r->second < 0) {
        error = "--band takes two rows, e.g. 120-140, not \"" + value + "\"";
        return std::nullopt;
      }
      o.band = r;
    } else if (name == "--spectrum") {
      const auto k = parse_whole(value);
      if (!k || *k < 1 || *k > 1000) {
        error = "--spectrum takes a number from 1 (the brightest), not \"" + value + "\"";
        return std::nullopt;
      }
      o.spectrum = static_cast<int>(*k);
    } else if (name == "--aperture") {
      const auto w = positive(value);
      if (!w) {
        error = "--aperture takes a width in pixels greater than 0, not \"" + value + "\"";
        return std::nullopt;
      }
      o.extract.aperture = *w;
    } else if (name == "--background") {
      const auto comma = value.find(',');
      const auto gap = comma == std::string::npos ? std::nullopt : parse_decimal(value.substr(0, comma));
      const auto width = comma == std::string::npos ? std::nullopt : positive(value.substr(comma + 1));
      if (!gap || !std::isfinite(*gap) || *gap < 0 || !width || *width < 3) {
        error = "--background takes the gap and the width of each band in pixels, e.g. 4,20 (width at least 3), not \"" +
                value + "\"";
        return std::nullopt;
      }
      o.extract.background = std::make_pair(*gap, *width);
    } else if (batch_option(name, value, o.batch, error)) {
      if (!error.empty()) return std::nullopt;
    }
  }
  if (o.band && !o.trace_frame.empty()) {
    error = "--band and --trace both say where the spectrum lies: give one";
    return std::nullopt;
  }
  o.files = split->names;
  if (o.files.empty()) {
    error = "no frame to extract";
    return std::nullopt;
  }
  if (o.batch.jobs == 0) o.batch.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return o;
}

std::string runs_text(const std::vector<std::pair<long, long>>& runs) {
  std::string s;
  size_t shown = 0;
  for (const auto& [a, b] : runs) {
    if (shown++ == 6) {
      s += ", ...";
      break;
    }
    s += (s.empty() ? "" : ", ") + std::to_string(a) + (b > a ? "-" + std::to_string(b) : "");
  }
  return s;
}

// Where the spectrum lies: the band, the star frame's trace, or the frame's own.
Trace trace_for(const Options& o, const Frame& f, const std::optional<Trace>& star) {
  if (o.band) return band_trace(f, o.band->first, o.band->second);
  if (star) return *star;
  return find_trace(f, o.spectrum);
}

Outcome extract_one(const Options& o, const std::optional<Trace>& star, const std::optional<std::pair<long, long>>& star_size,
                    const std::string& name, const std::string& output) {
  std::vector<std::string> notes;
  if (auto stop = before_writing(name, output, o.batch.force, notes)) return *stop;
  Frame f = load_frame(name, o.hdu, o.linear);
  if (!f.error.empty()) return {Outcome::Failed, name + ": " + f.error};
  if (star_size && (f.width != star_size->first || f.height != star_size->second))
    return {Outcome::Failed, name + ": " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                                 " pixels, not the " + std::to_string(star_size->first) + " x " +
                                 std::to_string(star_size->second) + " of the frame the trace was found on"};
  const Trace t = trace_for(o, f, star);
  if (!t.error.empty()) return {Outcome::Failed, name + ": " + t.error};
  const Extraction e = extract(f, t, o.extract);
  if (!e.error.empty()) return {Outcome::Failed, name + ": " + e.error};
  for (const auto& n : f.notes) notes.push_back(n);
  if (f.gamma_encoded)
    notes.push_back("an 8-bit image is gamma-encoded: line positions are right, intensities are not linear (--linear "
                    "undoes the sRGB curve)");
  if (!e.saturated.empty()) notes.push_back("saturated at " + runs_text(e.saturated));
  if (e.outside) notes.push_back(std::to_string(e.outside) + " positions with the aperture off the frame");
  const std::string how = "extracted from " + file_part(name) + ": " + extraction_how(f, t, e, o.extract) +
                          (star ? " (the trace of " + file_part(o.trace_frame) + ")" : "");
  FitsHeader header;
  header.cards = std::move(f.cards);
  header.history = how;
  header.every_channel = true;
  header.noise = e.noise;
  f.pixels.clear();
  f.pixels.shrink_to_fit();
  const WriteStatus status = write_positions_file(e.table, o.batch.format, header, output);
  return after_writing(status, name, output, {Outcome::Done, done_line(name, output, notes)});
}

}  // namespace

int run_extract(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  std::string usage_error;
  const auto options = parse(args, usage_error);
  if (!options) {
    err << "prismalux extract: " << usage_error << "\nUsage: " << kExtractUsage;
    return 2;
  }
  const Options& o = *options;
  std::optional<Trace> star;
  std::optional<std::pair<long, long>> star_size;
  if (!o.trace_frame.empty()) {
    const Frame f = load_frame(o.trace_frame, o.hdu);
    if (!f.error.empty()) {
      err << "prismalux extract: cannot use \"" << o.trace_frame << "\": " << f.error << "\n";
      return 1;
    }
    Trace t = find_trace(f, o.spectrum);
    if (!t.error.empty()) {
      err << "prismalux extract: no trace on \"" << o.trace_frame << "\": " << t.error << "\n";
      return 1;
    }
    star = std::move(t);
    star_size = std::make_pair(f.width, f.height);
  }
  const std::string ext = extension_of(o.batch.format);
  std::vector<std::string> outputs;
  for (const auto& f : o.files) outputs.push_back(output_in(o.batch.output_dir, renamed(f, "-extracted" + ext)));
  std::vector<std::string> also;
  if (!o.trace_frame.empty()) also.push_back(o.trace_frame);
  const Plan plan = plan_outputs(o.files, also, std::move(outputs), o.batch.output_dir);
  const Summary summary = run_batch(
      o.files, o.batch.jobs, plan, [&](size_t i) { return extract_one(o, star, star_size, o.files[i], plan.outputs[i]); }, out,
      err, progress);
  out << summary.done << " extracted, " << summary.failed << " failed, " << summary.skipped << " skipped";
  if (summary.not_started) out << ", " << summary.not_started << " not started";
  out << "\n";
  out.flush();
  return summary.failed ? 1 : 0;
}

}  // namespace prismalux
