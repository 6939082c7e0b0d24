#include "dialogue/load.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "console/line_editor.h"
#include "dialogue/frame.h"
#include "fits/fits_library.h"
#include "input/fits_reader.h"
#include "input/frame_file.h"
#include "input/spectrum_file.h"
#include "input/text_reader.h"

namespace prismalux {

bool is_existing_file(const std::string& name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(name, ec);
}

void not_found(Session& s, const std::string& name) {
  s.io.print("File \"" + name + "\" is not found!");
  s.io.wait_enter();
}

std::string ask_input_file(Session& s) { return s.io.ask_file_name("Input file: "); }

bool load_fits(Session& s, const std::string& name) {
  std::string unavailable;
  const FitsLibrary& fits = fits_library(unavailable);
  FitsSpectrum f = fits.read ? fits.read(name) : FitsSpectrum{};
  if (!fits.read) f.error = unavailable;
  if (!f.error.empty()) {
    s.io.print(f.damaged ? name + ": " + f.error : "Cannot load \"" + name + "\": " + f.error);
    s.io.wait_enter();
    return false;
  }
  if (s.io.interactive() && !f.checksum_note.empty()) s.io.print(f.checksum_note);
  for (const auto& note : f.notes) s.io.print(note);
  if (f.table.rows() == 0 && s.io.interactive() && fits.read_frame) {
    // At a terminal a camera frame's spectrum can be taken out of it.
    Frame frame = fits.read_frame(name, {});
    if (frame.error.empty() && s.io.ask("This is a 2-D image: extract its spectrum? (y/n) ") == "y")
      return extract_frame(s, std::move(frame), name);
  }
  if (f.table.rows() == 0) {
    s.io.print("2D images are not supported!");
    // Piped, the line comes only for files of tables, as it always did.
    if (!f.contents.empty() && (f.has_tables || s.io.interactive())) s.io.print(f.contents);
    s.io.wait_enter();
    return false;
  }
  // At a terminal: why a scale in the file is not offered, and the range of
  // the one that is.
  if (s.io.interactive() && !f.scale_note.empty()) s.io.print("Note: " + f.scale_note);
  if (s.io.interactive() && f.scale) {
    const Eigen::Index n = f.table.rows();
    const double a = f.scale->at(0), b = f.scale->at(n - 1);
    s.io.print("The file's wavelength scale (" + f.scale->describe() + "): " + format_rounded(std::min(a, b), 2) +
               " ... " + format_rounded(std::max(a, b), 2) + " A, " + format_rounded(f.scale->mean_step(n), 4) +
               " A per pixel");
  }
  const bool use_scale =
      f.scale && s.io.ask("Spectrum is calibrated. Load calibration from file? (y/n) ") == "y";
  Workspace& ws = s.ws;
  ws.dat0.swap(f.table);
  ws.fits_cards = std::move(f.cards);
  if (use_scale) {
    const WavelengthScale& sc = *f.scale;
    const Eigen::Index n = ws.dat0.rows();
    SpectrumTable dat = ws.dat0;
    for (Eigen::Index i = 0; i < n; ++i) dat(i, 0) = sc.at(static_cast<double>(i));
    ws.dat.swap(dat);
    ws.res = sc.mean_step(n);
    ws.history = "wavelengths from the " + sc.describe() + " scale of " + file_part(name);
    Relation r;
    r.kind = Relation::Kind::Scale;
    r.fits = sc;
    ws.calibration = std::make_shared<const Calibration>(new_calibration(r, ws.dat0, name, ws.history));
  }
  return true;
}


namespace {

bool read_into(Session& s, const std::string& name) {
  Workspace& ws = s.ws;
  ws.dat0.resize(0, 0);
  ws.dat.resize(0, 0);
  ws.res = 1.0;
  ws.fits_cards.clear();
  ws.history.clear();
  ws.noise.resize(0, 0);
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
  // At a terminal a camera's image file is a frame whose spectrum can be
  // taken out of it.
  if (s.io.interactive() && is_image_file(name)) {
    Frame frame = load_frame(name);
    if (!frame.error.empty()) s.io.print("Cannot read \"" + name + "\" as a frame: " + frame.error + ".");
    if (frame.error.empty() && s.io.ask("This is a 2-D image: extract its spectrum? (y/n) ") == "y")
      return extract_frame(s, std::move(frame), name);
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
    if (loaded) s.unsaved_calibration = false;  // that spectrum and its calibration are gone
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

void load1(Session& s) {
  for (;;) {
    const std::string name = ask_input_file(s);
    s.ws.name = name;
    if (!is_existing_file(name)) {
      not_found(s, name);
      return;
    }
    if (try_load(s, name)) return;
  }
}

}  // namespace prismalux
