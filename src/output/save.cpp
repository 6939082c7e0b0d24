/*
 * Renders a spectrum table as delimited text through a reused buffer, and runs the dialogue that
 * saves the workspace's calibrated data. The dialogue picks a format and a file name, then hands
 * text rendering to the atomic file writer as a callback, or leaves FITS to its own writer. Both
 * return an error text, empty on success, which is reported the same way.
 */
#include "output/save.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "output/file_writer.h"
#include "output/fits_writer.h"

namespace prismalux {
namespace {

// "%f": fixed, six decimals; nan without a sign, inf and -inf.
char* put_f(char* p, double v) {
  // Handled apart because to_chars would write a NaN whose sign bit is set as "-nan".
  if (std::isnan(v)) {
    std::memcpy(p, "nan", 3);
    return p + 3;
  }
  // The longest result is 317 characters (sign, 309 digits, point, six decimals), so the bound of
  // 400 is not reached and the error code needs no check. The caller must provide that room.
  return std::to_chars(p, p + 400, v, std::chars_format::fixed, 6).ptr;
}

// One channel is headed plain "Intensity"; with more, they are numbered from 1, as in
// "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2".
std::string header(const SpectrumTable& t, TextFormat format) {
  const int c = channel_count(t);
  std::string h = format == TextFormat::Csv ? "Wavelength(A)" : "# Wavelength (A)";
  const char* sep = format == TextFormat::Csv ? "," : "     ";
  const char* each = format == TextFormat::Csv ? "Intensity_in_channel_" : "Intensity in channel ";
  for (int i = 1; i <= c; ++i) h += sep + (c == 1 ? std::string("Intensity") : each + std::to_string(i));
  return h + "\n";
}

}  // namespace

// "lamp.fits" gives "lamp-spectrum"; a name without a dot is kept whole.
std::string default_base_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + "-spectrum";
}

void write_delimited(const SpectrumTable& t, TextFormat format, const std::function<bool(std::string_view)>& write) {
  if (!write(header(t, format))) return;
  const std::string_view sep = format == TextFormat::Csv ? "," : "     ";
  constexpr size_t kFlushAt = size_t{1} << 20;
  // Room for a full line of the widest numbers beyond the flush mark.
  std::string buf(kFlushAt + static_cast<size_t>(t.cols()) * 420 + 16, '\0');
  char* const start = buf.data();
  char* p = start;
  const Eigen::Index cols = t.cols();
  for (Eigen::Index i = 0; i < t.rows(); ++i) {
    p = put_f(p, t(i, 0));
    for (Eigen::Index c = 1; c < cols; ++c) {
      std::memcpy(p, sep.data(), sep.size());
      p = put_f(p + sep.size(), t(i, c));
    }
    *p++ = '\n';
    // Checked only after a full line, so a piece never ends inside one, and the buffer may run
    // past the mark by up to one line.
    if (static_cast<size_t>(p - start) >= kFlushAt) {
      if (!write({start, static_cast<size_t>(p - start)})) return;
      p = start;
    }
  }
  // The remainder below the mark; this piece is empty when the table has no rows or the last line
  // was just flushed.
  write({start, static_cast<size_t>(p - start)});
}

void save(Session& s) {
  Workspace& ws = s.ws;
  if (!ws.calibrated()) {
    s.io.print("Calibrate spectrum!");
    return;
  }
  const std::string format = s.io.ask("Save to file: csv (c) / text (t) / fits (f) ");
  const std::string base = default_base_name(ws.name);

  const auto choose_name = [&](const std::string& ext) -> std::string {
    // An answer other than "y" leads to a typed name, and an empty one there cancels the save.
    if (s.io.ask("Save to file \"" + base + ext + "\"? (y/n) ") == "y") return base + ext;
    return std::string(trim(s.io.ask("Save to file: ")));
  };
  const auto report = [&](const std::string& file, const std::string& error) {
    if (error.empty())
      s.io.print("Saved");
    else
      s.io.print("Cannot write \"" + file + "\": " + error);
  };

  if (format == "c" || format == "t") {
    const std::string file = choose_name(format == "c" ? ".csv" : ".dat");
    if (file.empty()) return;
    const TextFormat f = format == "c" ? TextFormat::Csv : TextFormat::Text;
    // The rendering itself reports no error, hence the empty string.
    report(file, write_file_atomically(file, [&](const WriteBytes& w) {
                   write_delimited(ws.dat, f, w);
                   return std::string();
                 }));
  } else if (format == "f") {
    const std::string file = choose_name(".fits");
    if (file.empty()) return;
    report(file, save_fits(s, file));
  }
}

}  // namespace prismalux
