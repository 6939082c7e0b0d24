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
