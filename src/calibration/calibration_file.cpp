/*
 * Converts a Calibration to JSON text and back. Writing is one pass that builds an ordered JSON
 * object and dumps it. Reading runs in stages: the file's content is loaded with a size limit, its
 * nesting is measured before the recursive parser sees it, and the parsed tree is then checked
 * value by value while a Calibration is filled in. The first bad value throws a Bad, which the
 * parsing function turns into the error text, so a caller gets either a complete calibration or a
 * reason. The writer's keys and kind names must stay in step with those the reader accepts.
 */
#include "calibration/calibration_file.h"

#include "base/text.h"
#include "base/whole_file.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace prismalux {
namespace {

using json = nlohmann::ordered_json;

// NaN (not measured) is written as null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

const char* scale_kind(WavelengthScale::Kind k) {
  switch (k) {
    case WavelengthScale::Kind::Log: return "log";
    case WavelengthScale::Kind::Log10: return "log10";
    case WavelengthScale::Kind::Linear: break;
  }
  return "linear";
}

// A problem with the file's content: its text is the reason.
struct Bad {
  std::string why;
};

// Returns a reference into `o`, so it lives only as long as the parsed document. An `o` that is
// not an object counts as lacking the key, which lets callers descend without testing types first.
const json& member(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) throw Bad{std::string("\"") + key + "\" is missing"};
  return o.at(key);
}

double finite(const json& o, const char* key) {
  const json& v = member(o, key);
  if (!v.is_number()) throw Bad{std::string("\"") + key + "\" is not a number"};
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw Bad{std::string("\"") + key + "\" is not a finite number"};
  return d;
}

// A number that may be null (not measured): NaN then.
double optional_number(const json& o, const char* key) {
  // Only an absent or null value gives NaN; a text or a list under the key is still refused by
  // finite().
  if (!o.is_object() || !o.contains(key) || o.at(key).is_null()) return NAN;
  return finite(o, key);
}

// An absent key gives an empty text, but null or a number is refused. Control characters are
// escaped because some of these texts are quoted in one-line error messages.
std::string text(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return {};
  const json& v = o.at(key);
  if (!v.is_string()) throw Bad{std::string("\"") + key + "\" is not a text"};
  return escape_controls(v.get<std::string>());
}

Calibration from_json(const json& j) {
  if (!j.is_object() || !j.contains("format") || !j.at("format").is_string() ||
      j.at("format").get<std::string>() != kCalibrationFormat)
    throw Bad{"not a prismaLux calibration file"};
  // Read as a double so that a fraction is not cut off: with version 1 as the latest, 1.5 is
  // reported as newer and 0.5 as unknown. This comes before the other members, whose layout a
  // newer format may have changed.
  const double version = finite(j, "version");
  if (version > kCalibrationVersion)
    throw Bad{"made by a newer prismaLux (format version " + json(version).dump() + "; this one reads up to " +
              std::to_string(kCalibrationVersion) + ")"};
  if (version < 1 || version != std::floor(version)) throw Bad{"its format version is not a known one"};
  Calibration c;
  const json& r = member(j, "relation");
  // A relation that is not an object gives an empty kind here and ends in the unknown-kind refusal
  // below.
  const std::string kind = text(r, "kind");
  c.relation.shift = r.contains("shift") ? finite(r, "shift") : 0.0;
  if (kind == "polynomial") {
    const json& coef = member(r, "coefficients");
    if (!coef.is_array() || coef.empty()) throw Bad{"its relation has no coefficients"};
    if (coef.size() > 64) throw Bad{"its relation has more than 64 coefficients"};
    for (const json& v : coef) {
      if (!v.is_number() || !std::isfinite(v.get<double>())) throw Bad{"a coefficient of its relation is not a finite number"};
      c.relation.coef.push_back(v.get<double>());
    }
    c.relation.x0 = finite(r, "x0");
    c.relation.scale = finite(r, "scale");
    if (!(c.relation.scale > 0)) throw Bad{"the scale of its relation is not positive"};
  } else if (kind == "fits-scale") {
    // Only this branch sets the kind; a polynomial relies on the default of a new Calibration.
    c.relation.kind = Relation::Kind::Scale;
    WavelengthScale& s = c.relation.fits;
    // A missing type is an empty text and is refused, not taken as linear.
    const std::string type = text(r, "type");
    if (type == "log") s.kind = WavelengthScale::Kind::Log;
    else if (type == "log10") s.kind = WavelengthScale::Kind::Log10;
    else if (type != "linear") throw Bad{"its scale type \"" + type + "\" is not linear, log or log10"};
    s.crval = finite(r, "crval");
    s.cdelt = finite(r, "cdelt");
    s.crpix = finite(r, "crpix");
    s.to_angstrom = finite(r, "angstrom_per_unit");
    if (!(s.cdelt > 0) || !(s.to_angstrom > 0)) throw Bad{"its scale has a step or unit that is not positive"};
    if (s.kind == WavelengthScale::Kind::Log && !(s.crval > 0)) throw Bad{"its logarithmic scale has no positive start"};
  } else {
    throw Bad{"its relation is of an unknown kind \"" + kind + "\""};
  }
  const json& range = member(j, "range");
  c.xmin = finite(range, "min");
  c.xmax = finite(range, "max");
  // A range of a single position (min equal to max) passes, whereas the valid range below must
  // have min strictly less than max.
  if (c.xmin > c.xmax) throw Bad{"its range of positions is empty"};
  if (j.contains("valid")) {
    const json& valid = j.at("valid");
    if (!valid.is_object()) throw Bad{"\"valid\" is not a range"};
    const double lo = finite(valid, "min"), hi = finite(valid, "max");
    // The ends may coincide with those of the full range: within 0 - 1023, a valid range of 100 -
    // 1023 passes and 100 - 1024 is refused.
    if (!(lo < hi) || lo < c.xmin || hi > c.xmax) throw Bad{"its valid range is empty or outside its range of positions"};
    c.valid = std::make_pair(lo, hi);
  }
  c.medium = text(j, "medium");
  if (c.medium.empty()) c.medium = "air";
  if (c.medium != "air") throw Bad{"its wavelengths are in " + c.medium + ", not in air"};
  if (j.contains("lines")) {
    const json& lines = j.at("lines");
    if (!lines.is_array()) throw Bad{"\"lines\" is not a list"};
    for (const json& l : lines) {
      CalibrationLine line;
      // This also refuses a list entry that is not an object, so the lookups below can rely on
      // having one.
      line.position = finite(l, "position");
      line.position_error = optional_number(l, "position_error");
      line.wavelength = finite(l, "wavelength");
      line.name = text(l, "name");
      line.residual = optional_number(l, "residual");
      // An absent key means used; a value that is not a boolean, such as 1, means not used and is
      // no error.
      line.used = !l.contains("used") || (l.at("used").is_boolean() && l.at("used").get<bool>());
      line.note = text(l, "note");
      line.shift_position = l.contains("shift_position") ? optional_number(l, "shift_position") : NAN;
      if (l.contains("shift_kind")) {
        const std::string kind = text(l, "shift_kind");
        if (kind != "peak" && kind != "dip") throw Bad{"a line's \"shift_kind\" is neither \"peak\" nor \"dip\""};
        line.shift_dip = kind == "dip";
      }
      line.shift_neighbour = l.contains("shift_neighbour") ? optional_number(l, "shift_neighbour") : NAN;
      // NaN compares unequal to 0, so a line without a neighbour passes.
      if (line.shift_neighbour == 0) throw Bad{"a line's \"shift_neighbour\" is 0"};
      c.lines.push_back(std::move(line));
    }
  }
  if (j.contains("rms")) {
    // If "rms" is not an object, both values become NaN and the file is still read.
    c.rms_angstrom = optional_number(j.at("rms"), "angstrom");
    c.rms_px = optional_number(j.at("rms"), "px");
  }
  const json& source = member(j, "source");
  c.source = text(source, "file");
  const double rows = finite(source, "rows");
  // Up to 1e15, below 2^53, a double holds whole numbers exactly, so the cast to an index loses
  // nothing.
  if (rows < 1 || rows != std::floor(rows) || rows > 1e15) throw Bad{"its source's row count is not a whole number of rows"};
  c.rows = static_cast<Eigen::Index>(rows);
  // Positions of a text file need not start at 0 nor step by 1, but a
  // thousand per row is no spectrum's.
  if (c.xmax - c.xmin > 1000 * rows)
    throw Bad{"its range of positions (" + format_shortest(c.xmin) + " - " + format_shortest(c.xmax) +
              ") is absurd for its " + std::to_string(c.rows) + " rows"};
  const double channels = source.contains("channels") ? finite(source, "channels") : 1;
  // The bounds are tested before the cast, since converting a double that does not fit an int is
  // undefined. A count outside them becomes 0 instead of refusing the file.
  c.channels = channels >= 0 && channels < 1e6 ? static_cast<int>(channels) : 0;
  c.how = text(j, "history");
  c.refused = text(j, "refused");
  c.program = text(j, "program");
  c.created = text(j, "created");
  // Comes last because it judges the relation over positions, which needs the members filled in
  // above.
  if (const DispersionCheck check = c.check(); !check.ok()) throw Bad{check.why()};
  return c;
}

}  // namespace

std::string calibration_json(const Calibration& c) {
  json r;
  if (c.relation.kind == Relation::Kind::Polynomial) {
    r["kind"] = "polynomial";
    r["coefficients"] = c.relation.coef;
    r["x0"] = c.relation.x0;
    r["scale"] = c.relation.scale;
  } else {
    const WavelengthScale& s = c.relation.fits;
    r["kind"] = "fits-scale";
    r["type"] = scale_kind(s.kind);
    r["crval"] = s.crval;
    r["cdelt"] = s.cdelt;
    r["crpix"] = s.crpix;
    r["angstrom_per_unit"] = s.to_angstrom;
  }
  r["shift"] = c.relation.shift;
  json lines = json::array();
  for (const CalibrationLine& l : c.lines) {
    // nlohmann makes an object of a braced list only while each element is a pair starting with a
    // string; one element of another shape would turn the whole line into an array.
    json line = {{"position", number(l.position)},
                 {"position_error", number(l.position_error)},
                 {"wavelength", number(l.wavelength)},
                 {"name", l.name},
                 {"residual", number(l.residual)},
                 {"used", l.used},
                 {"note", l.note}};
    // The kind and neighbour are written only along with a finite shift position; without one, all
    // three keys are left out and the position reads back as NaN.
    if (std::isfinite(l.shift_position)) {
      line["shift_position"] = l.shift_position;
      line["shift_kind"] = l.shift_dip ? "dip" : "peak";
      if (std::isfinite(l.shift_neighbour)) line["shift_neighbour"] = l.shift_neighbour;
    }
    lines.push_back(std::move(line));
  }
  json j = {{"format", kCalibrationFormat},
            {"version", kCalibrationVersion},
            {"relation", r},
            {"range", {{"min", c.xmin}, {"max", c.xmax}}},
            {"medium", c.medium},
            {"lines", lines},
            {"rms", {{"angstrom", number(c.rms_angstrom)}, {"px", number(c.rms_px)}}},
            {"source", {{"file", c.source}, {"rows", c.rows}, {"channels", c.channels}}},
            {"history", c.how},
            {"program", c.program},
            {"created", c.created}};
  // Left out when not set, not written as null: from_json refuses a "valid" that is not an object.
  if (c.valid) j["valid"] = {{"min", c.valid->first}, {"max", c.valid->second}};
  if (!c.refused.empty()) j["refused"] = c.refused;
  // Names that are not valid UTF-8 are written with replacement characters.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// How deep arrays and objects nest, outside strings: a file nested
// thousands deep would exhaust the stack of any recursive reader.
size_t nesting_depth(std::string_view text) {
  // `depth` counts the brackets open now, `deepest` the most open at once: [{"a":"[["}] gives 2,
  // as brackets inside a string do not count.
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char ch : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    // A surplus closing bracket leaves the depth at 0, where an unsigned count would otherwise
    // wrap; the parser refuses such text later.
    if (ch == '"') in_string = true;
    else if (ch == '[' || ch == '{') deepest = std::max(deepest, ++depth);
    else if ((ch == ']' || ch == '}') && depth > 0) --depth;
  }
  return deepest;
}

// A calibration file nests four deep; anything far deeper is no calibration.
constexpr size_t kMaxNesting = 64;

}  // namespace

CalibrationRead parse_calibration(std::string_view text_of_file) {
  CalibrationRead out;
  if (nesting_depth(text_of_file) > kMaxNesting) {
    out.error = "not a prismaLux calibration file (nested too deeply)";
    return out;
  }
  // The last argument turns exceptions off: a syntax error, or an empty text, yields a discarded
  // value.
  const json j = json::parse(text_of_file.begin(), text_of_file.end(), nullptr, false);
  if (j.is_discarded()) {
    out.error = "not a prismaLux calibration file (not JSON text)";
    return out;
  }
  try {
    // Assigned only once from_json has returned, so after a throw the optional stays empty.
    out.calibration = from_json(j);
  } catch (const Bad& bad) {
    out.error = bad.why;
  } catch (const json::exception&) {
    // A backstop for the library's own type errors; what from_json checks itself arrives as Bad
    // with a more exact reason.
    out.error = "not a prismaLux calibration file (a value of the wrong kind)";
  }
  return out;
}

CalibrationRead read_calibration_file(const std::string& path) {
  std::string content;
  std::string error = read_whole_file(path, size_t{64} << 20, content);
  // Matches the exact text read_whole_file returns; if that wording changes, the bare message
  // passes through unchanged.
  if (error == "too large") error = "too large for a calibration file";
  if (!error.empty()) return {std::nullopt, error};
  return parse_calibration(content);
}

}  // namespace prismalux
