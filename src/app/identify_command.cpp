#include "app/identify_command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>

#include "app/arguments.h"

#include "calibration/calibration_file.h"
#include "calibration/identify.h"
#include "calibration/identify_limits.h"
#include "calibration/identify_report.h"
#include "dialogue/identify_words.h"
#include "calibration/shipped_lists.h"
#include "console/console.h"
#include "input/spectrum_file.h"
#include "output/export.h"

namespace prismalux {

const char* const kIdentifyUsage =
    "prismalux identify FILE --lines LIST [--range MIN-MAX | --like REF.cal] [--order N] [--channel C]\n"
    "                   [--output CAL] [--force]\n"
    "       prismalux identify FILE --found [--channel C] [--lines LIST]\n";

namespace {

struct Options {
  std::string file, lines, output, like;
  std::optional<std::pair<double, double>> range;
  int order = 0, channel = 0;
  bool force = false;
  bool found = false;  // list the lines found, identify nothing
};

std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  const auto split = split_arguments(args, {"--lines", "--range", "--order", "--channel", "--output", "--like"}, {"--force", "--found"}, error);
  if (!split) return std::nullopt;
  const std::vector<std::string>& plain = split->names;
  for (const auto& [name, value] : split->options) {
    if (name == "--force") {
      o.force = true;
    } else if (name == "--found") {
      o.found = true;
    } else if (name == "--lines") {
      o.lines = value;
    } else if (name == "--range") {
      o.range = parse_range(value);  // (identify.h)
      if (!o.range) {
        error = "--range takes the wavelengths at the two ends in A, e.g. 3800-7500, not \"" + value + "\"";
        return std::nullopt;
      }
    } else if (name == "--order") {
      const auto v = parse_whole(value);
      if (!v || *v < 1 || *v > MAX_ORDER) {
        error = "--order takes a number from 1 to " + std::to_string(MAX_ORDER) + ", not \"" + value + "\"";
        return std::nullopt;
      }
      o.order = static_cast<int>(*v);
    } else if (name == "--channel") {
      const auto v = parse_whole(value);
      if (!v || *v < 1 || *v > 1000000) {
        error = "--channel takes a channel number (1 is the first), not \"" + value + "\"";
        return std::nullopt;
      }
      o.channel = static_cast<int>(*v);
    } else if (name == "--like") {
      if (value.empty()) {
        error = "--like needs a calibration file";
        return std::nullopt;
      }
      o.like = value;
    } else if (name == "--output") {
      if (value.empty()) {
        error = "--output needs a file name";
        return std::nullopt;
      }
      o.output = value;
    }
  }
  if (plain.size() != 1) {
    error = plain.empty() ? "a spectrum file is needed" : "one spectrum file at a time (prismalux apply calibrates many)";
    return std::nullopt;
  }
  if (o.found && (o.range || !o.like.empty() || o.order || o.force || !o.output.empty())) {
    error = "--found lists the lines found and identifies nothing: give it with --channel (and --lines) alone";
    return std::nullopt;
  }
  o.file = plain.front();
  if (o.found) return o;
  if (o.lines.empty()) {
    error = "--lines is needed (a list such as Ne, Ne,Ar or Hg, or a file)";
    return std::nullopt;
  }
  if (o.range && !o.like.empty()) {
    error = "--range and --like are two ways to start; give one";
    return std::nullopt;
  }
  if (o.output.empty()) o.output = calibration_file_name(o.file);
  return o;
}

// The table, and the calibration file written; the exit status.
int write_identification(const Identification& id, const SpectrumTable& table, const Options& o, const LineList& list,
                         int channel, int channels, std::ostream& out, std::ostream& err, const std::string& from = "") {
  if (channels > 1) out << "Channel " << channel << (o.channel ? "" : " (the most lines)") << "\n";
  for (const auto& row : identification_table(id, list.name)) out << row << "\n";
  const Calibration c = identification_calibration(id, table, o.file, list, " (prismalux identify" + from + ")");
  if (const DispersionCheck check = c.check(); !check.ok()) {
    err << "prismalux identify: " << o.file << ": " << check.why() << "\n";
    return 1;
  }
  const WriteStatus status = write_calibration_file(c, o.output);
  if (!status.ok()) {
    err << "prismalux identify: cannot write " << o.output << ": " << status.message << "\n";
    return 1;
  }
  out << "Calibration written to " << o.output << "\n";
  return 0;
}

// --like: a reference of the same setup, its lines found again where the
// arc moved and stretched, never a search from nothing.
int identify_like(const Options& o, const SpectrumTable& table, const ChannelLines& lines, const LineList& list,
                  int channels, std::ostream& out, std::ostream& err) {
  const auto [xmin, xmax] = raw_span(table);
  const CalibrationRead ref = read_calibration_file(o.like);
  if (!ref.calibration) {
    err << "prismalux identify: cannot use \"" << o.like << "\": " << ref.error << "\n";
    return 1;
  }
  const Calibration& r = *ref.calibration;
  int used = 0;
  for (const auto& l : r.lines) used += l.used;
  if (!r.refused.empty()) {
    err << "prismalux identify: " << o.like << " was kept although its identification was refused (" << r.refused
        << "); it cannot serve as a reference\n";
    return 1;
  }
  if (r.relation.kind != Relation::Kind::Polynomial || used < MIN_LINES) {
    err << "prismalux identify: " << o.like << " holds no lines to find again (a calibration made from "
        << MIN_LINES << " lines or more is needed)\n";
    return 1;
  }
  // The lines found again are the reference's own: a list that does not
  // hold them would name them wrongly.
  int listed = 0;
  std::set<std::string> elements;  // of the reference's lines the list lacks
  for (const auto& l : r.lines) {
    if (!l.used) continue;
    const bool in_list = std::any_of(list.lines.begin(), list.lines.end(),
                                     [&](const ListLine& k) { return std::fabs(k.wavelength - l.wavelength) <= 0.01; });
    listed += in_list;
    if (!in_list && !l.name.empty()) elements.insert(l.name.substr(0, l.name.find(' ')));
  }
  if (2 * listed < used) {
    std::string named;
    for (const auto& e : elements) named += (named.empty() ? "" : ",") + e;
    err << "prismalux identify: the list " << list.name << " holds " << listed << " of the " << used << " lines of "
        << o.like << (named.empty() ? "" : " (" + named + ")") << ": give the list it was made with\n";
    return 1;
  }
  const LikeMatch m = match_reference(lines.found, xmin, xmax, r);
  if (!m.significant) {
    err << "prismalux identify: " << o.file << " does not match " << o.like << ": " << m.matched << " of its "
        << m.reference_lines << " lines are found within " << format_shortest(LIKE_MAX_SHIFT_PX * lines.found.pixel) << " px and "
        << format_shortest(100 * LIKE_MAX_STRETCH) << " %, chance would give " << format_rounded(m.expected, 1) << "\n";
    return 1;
  }
  const Identification id = reidentify(lines.found, xmin, xmax, r, list, m, o.order);
  if (!id.accepted) {
    std::string why = refusal_reason(id.refusal);
    err << "prismalux identify: " << o.file << " does not match " << o.like << ": " << (why.empty() ? "no solution" : why)
        << "\n";
    return 1;
  }
  out << "Matched " << o.like << ": " << move_text(id) << "\n";
  return write_identification(id, table, o, list, lines.channel, channels, out, err, ", found again from " + o.like);
}

// The spectrum of a run and its number of channels; a status above 0 when
// it cannot be used (and why said on `err`).
struct Input {
  LoadedSpectrum spectrum;
  int channels = 0;
  int status = 0;
};
Input read_input(const Options& o, std::ostream& err) {
  Input in{load_spectrum(o.file)};
  if (!in.spectrum.error.empty()) {
    err << "prismalux identify: " << o.file << ": " << in.spectrum.error << "\n";
    in.status = 1;
    return in;
  }
  in.channels = channel_count(in.spectrum.table);
  if (o.channel > in.channels) {
    err << "prismalux identify: " << o.file << " has " << in.channels << (in.channels == 1 ? " channel" : " channels")
        << ", not " << o.channel << "\n";
    in.status = 2;
  }
  return in;
}

// The list named by --lines, or nothing (and why said on `err`).
std::optional<LineList> read_list(const Options& o, std::ostream& err) {
  LineListRead list = load_line_lists(o.lines);
  if (!list.list) err << "prismalux identify: cannot use the line list \"" << o.lines << "\": " << list.error << "\n";
  return std::move(list.list);
}

// --found: the lines of the channel with the most of them (or the one
// given), as the search sees them; nothing is identified or written.
int list_found_lines(const Options& o, std::ostream& out, std::ostream& err) {
  bool absorption = false;
  if (!o.lines.empty()) {
    const auto list = read_list(o, err);
    if (!list) return 2;
    absorption = list->absorption;
  }
  const Input in = read_input(o, err);
  if (in.status) return in.status;
  const SpectrumTable& table = in.spectrum.table;
  const int channels = in.channels;
  std::vector<int> candidates;
  for (int c = o.channel ? o.channel : 1; c <= (o.channel ? o.channel : channels); ++c) candidates.push_back(c);
  const ChannelLines lines = busiest_channel(table, candidates, absorption);
  if (channels > 1) out << "Channel " << lines.channel << (o.channel ? "" : " (the most lines)") << "\n";
  for (const auto& row : found_lines_table(lines.found)) out << row << "\n";
  return 0;
}

}  // namespace

int run_identify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string usage_error;
  const auto options = parse(args, usage_error);
  if (!options) {
    err << "prismalux identify: " << usage_error << "\nUsage: " << kIdentifyUsage;
    return 2;
  }
  const Options& o = *options;
  if (o.found) return list_found_lines(o, out, err);
  const auto list = read_list(o, err);
  if (!list) return 2;
  const Input in = read_input(o, err);
  if (in.status) return in.status;
  const LoadedSpectrum& s = in.spectrum;
  const int channels = in.channels;
  if (same_file(o.output, o.file)) {
    err << "prismalux identify: " << o.output << " is the spectrum's own file\n";
    return 1;
  }
  // No input of a run is ever its output: the reference and a list file.
  for (const std::string& input : {o.like, o.lines})
    if (!input.empty() && same_file(o.output, input)) {
      err << "prismalux identify: " << o.output << " is an input of this run (" << input << "); give another --output\n";
      return 1;
    }
  std::error_code ec;
  if (!o.force && std::filesystem::exists(o.output, ec)) {
    err << "prismalux identify: " << o.output << " exists (--force replaces it)\n";
    return 1;
  }
  std::vector<int> candidates;
  if (o.channel > 0) {
    candidates.push_back(o.channel);
  } else {
    for (int c = 1; c <= channels; ++c) candidates.push_back(c);
  }
  const ChannelLines lines = busiest_channel(s.table, candidates, list->absorption);
  const auto [xmin, xmax] = raw_span(s.table);
  IdentifyHint hint;
  hint.range = o.range;
  IdentifyOptions settings;
  settings.order = o.order;
  if (!o.like.empty()) return identify_like(o, s.table, lines, *list, channels, out, err);
  if (!o.range && s.scale) {
    Relation r;
    r.kind = Relation::Kind::Scale;
    r.fits = *s.scale;
    hint.current = r;
  }
  const Identification id = identify_detected(lines.found, xmin, xmax, *list, hint, settings);
  if (!id.accepted) {
    const auto guess = guess_lamp(lines.found, xmin, xmax, shipped_lists(), list->name, hint);
    err << "prismalux identify: " << o.file << ": " << refusal_text(id, list->name, Advice::CommandLine, guess)
        << "\n";
    return 1;
  }
  return write_identification(id, s.table, o, *list, lines.channel, channels, out, err);
}

}  // namespace prismalux
