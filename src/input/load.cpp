#include "input/load.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "console/line_editor.h"
#include "app/menu.h"
#include "input/fits_library.h"
#include "input/fits_reader.h"
#include "input/text_reader.h"

namespace prismalux {

FileKind file_kind(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto holds = [&](const char* ext) { return lower.find(ext) != std::string::npos; };
  if (holds(".fit")) return FileKind::Fits;
  if (holds(".csv") || holds(".dat") || holds(".txt")) return FileKind::Text;
  // The names archives give their spectra, tested after the ones above so
  // that every name keeps the kind it had.
  if (holds(".fts") || holds(".fz")) return FileKind::Fits;
  for (const char* ext : {".spec", ".flm", ".asc", ".tsv"})
    if (holds(ext)) return FileKind::Text;
  return FileKind::Unknown;
}

LoadedSpectrum load_spectrum(const std::string& path) {
  LoadedSpectrum out;
  switch (file_kind(path)) {
    case FileKind::Fits: {
      std::string unavailable;
      const FitsLibrary& fits = fits_library(unavailable);
      if (!fits.read) {
        out.error = unavailable;
        break;
      }
      FitsSpectrum f = fits.read(path);
      if (!f.error.empty()) {
        out.error = f.error;
      } else if (f.table.rows() == 0) {
        out.error = f.contents.empty() ? "no 1-D image of at least 100 samples (2D images are not supported)" : f.contents;
      } else {
        out.table.swap(f.table);
        out.scale = f.scale;
        out.cards = std::move(f.cards);
      }
      break;
    }
    case FileKind::Text: {
      TextReadResult r = read_text_spectrum(path);
      if (!r.ok()) {
        out.error = r.error;
        break;
      }
      out.table.swap(r.table);
      // The exports' header lines: their first column is a wavelength.
      std::ifstream in(path, std::ios::binary);
      std::string first;
      std::getline(in, first);
      out.written_here = first.rfind("Wavelength(A),", 0) == 0 || first.rfind("# Wavelength (A)     ", 0) == 0;
      break;
    }
    case FileKind::Unknown:
      out.error = std::string("not a spectrum file by its name. ") + kKnownKinds;
      break;
  }
  return out;
}

std::optional<double> wavelength_column(const std::string& path, const SpectrumTable& t) {
  if (t.rows() < 2 || t.cols() < 2) return std::nullopt;
  // The header line: the last text line before the first line of numbers.
  std::ifstream in(path, std::ios::binary);
  std::string line, header;
  for (int n = 0; n < 200 && std::getline(in, line); ++n) {
    std::string_view v = trim(line);
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    v = trim(v);
    if (v.empty()) continue;
    const char c = v.front();
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') break;
    header = std::string(v);
  }
  std::string first = header.substr(0, header.find_first_of(",;\t "));
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (first.find("wave") != std::string::npos || first.find("lambda") != std::string::npos ||
      first.find("angstrom") != std::string::npos)
    return first.find("nm") != std::string::npos ? 10.0 : 1.0;
  // Archive spectra (.flm, .spec) without such a header: a first column that
  // rises steadily through optical wavelengths.
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find(".flm") == std::string::npos && lower.find(".spec") == std::string::npos) return std::nullopt;
  for (Eigen::Index i = 0; i < t.rows(); ++i) {
    const double w = t(i, 0);
    if (!(w >= 1000 && w <= 100000)) return std::nullopt;
    if (i > 0 && !(w > t(i - 1, 0) && w - t(i - 1, 0) < 20)) return std::nullopt;
  }
  return 1.0;
}

namespace {

bool read_into(Session& s, const std::string& name) {
  Workspace& ws = s.ws;
  ws.dat0.resize(0, 0);
  ws.dat.resize(0, 0);
  ws.res = 1.0;
  ws.fits_cards.clear();
  ws.history.clear();
  ws.calibration.reset();
  switch (file_kind(name)) {
    case FileKind::Fits:
      return load_fits(s, name);
    case FileKind::Text: {
      TextReadResult r = read_text_spectrum(name);
      if (!r.ok()) {
        s.io.print("Cannot load \"" + name + "\": " + r.error);
        s.io.wait_enter();
        return false;
      }
      ws.dat0.swap(r.table);
      // At a terminal, a first column of wavelengths is offered as FITS
      // scales are; piped, the file loads as it always did.
      if (s.io.interactive())
        if (const auto factor = wavelength_column(name, ws.dat0);
            factor && s.io.ask("Spectrum is calibrated. Load calibration from file? (y/n) ") == "y") {
          Calibration c = new_calibration(Relation::linear(0, *factor, 0), ws.dat0, name,
                                          "wavelengths from the first column of " + file_part(name) +
                                              (*factor == 10 ? " (nm)" : ""));
          // The step is per row (pixel), not per unit of the column.
          const Eigen::Index n = ws.dat0.rows();
          const double step = (c.relation(ws.dat0(n - 1, 0)) - c.relation(ws.dat0(0, 0))) / static_cast<double>(n - 1);
          Calibrated out = apply_relation(ws.dat0, c.relation, false, step);
          ws.dat.swap(out.table);
          ws.res = out.res;
          ws.history = c.how;
          ws.calibration = std::make_shared<const Calibration>(std::move(c));
        }
      return true;
    }
    case FileKind::Unknown:
      break;
  }
  s.io.print("Incorrect file type!");
  s.io.print(kKnownKinds);
  s.io.wait_enter();
  return false;
}

}  // namespace

std::string describe_loaded(const Workspace& ws, const std::string& name) {
  const auto [lo, hi] = raw_span(ws.dat0);
  const int c = channel_count(ws.dat0);
  std::string text = "Loaded " + file_part(name) + ": " + std::to_string(ws.dat0.rows()) + " samples, " +
                     std::to_string(c) + (c == 1 ? " channel" : " channels") + ", positions " + format_shortest(lo) +
                     " ... " + format_shortest(hi);
  if (ws.calibrated())
    text += ", wavelengths " + format_rounded(ws.dat(0, 0), 2) + " ... " + format_rounded(ws.dat(ws.dat.rows() - 1, 0), 2) +
            " A";
  return text + ".";
}

bool try_load(Session& s, const std::string& name) {
  // The spectrum in memory is put aside (not copied) while the file is
  // read, and comes back when memory runs out on the way.
  Workspace before;
  std::swap(before, s.ws);
  s.ws.name = before.name;
  try {
    const bool loaded = read_into(s, name);
    // Ctrl-C while the file was read: the spectrum before stays.
    if (interrupt_pending()) throw Interrupted{};
    s.loads += loaded;
    if (loaded) s.ws.source = name;
    if (loaded && s.io.interactive()) s.io.print(describe_loaded(s.ws, name));
    return loaded;
  } catch (const std::bad_alloc&) {
    std::swap(before, s.ws);
    throw;
  } catch (const Interrupted&) {
    std::swap(before, s.ws);
    throw;
  }
}

void load(Session& s, const std::string& name) {
  if (!try_load(s, name)) load1(s);
}

}  // namespace prismalux
