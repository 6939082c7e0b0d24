/*
 * Loads a FITS spectrum into the session's workspace through the FITS library obtained at run
 * time. Failures and files without table rows are reported and return before the workspace
 * changes. Otherwise the table and cards are stored, and if the user accepts the file's wavelength
 * scale, a calibrated copy is made too.
 */
#include "input/fits_reader.h"

#include "input/fits_library.h"

#include <cmath>

namespace prismalux {

bool load_fits(Session& s, const std::string& name) {
  std::string unavailable;
  const FitsLibrary& fits = fits_library(unavailable);
  FitsSpectrum f = fits.read ? fits.read(name) : FitsSpectrum{};
  if (!fits.read) f.error = unavailable;
  if (!f.error.empty()) {
    s.io.print("Cannot load \"" + name + "\": " + f.error);
    s.io.wait_enter();
    return false;
  }
  for (const auto& note : f.notes) s.io.print(note);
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
    // A scale may run downwards, so the two ends are put in order for printing.
    const double a = f.scale->at(0), b = f.scale->at(n - 1);
    s.io.print("The file's wavelength scale (" + f.scale->describe() + "): " + format_rounded(std::min(a, b), 2) +
               " ... " + format_rounded(std::max(a, b), 2) + " A, " + format_rounded(f.scale->mean_step(n), 4) +
               " A per pixel");
  }
  const bool use_scale =
      f.scale && s.io.ask("Spectrum is calibrated. Load calibration from file? (y/n) ") == "y";
  Workspace& ws = s.ws;
  // After the swap `f.table` holds the workspace's former table, so the code below counts rows in
  // `ws.dat0`.
  ws.dat0.swap(f.table);
  ws.fits_cards = std::move(f.cards);
  if (use_scale) {
    const WavelengthScale& sc = *f.scale;
    const Eigen::Index n = ws.dat0.rows();
    SpectrumTable dat = ws.dat0;
    // Only column 0 of the copy changes, from the zero-based row number; `ws.dat0` keeps the table
    // as read.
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

}  // namespace prismalux
