#include "dialogue/save.h"

#include <filesystem>
#include <string>

#include "base/signals.h"
#include "console/line_editor.h"
#include "output/export.h"

namespace prismalux {

// The dialogue's FITS export of s.ws.dat (the workspace keeps the original).
WriteStatus save_fits(Session& s, const std::string& path) {
  FitsHeader header;
  header.cards = s.ws.fits_cards;
  header.history = s.ws.history;
  return write_spectrum_file(s.ws.dat, s.ws.res, SpectrumFormat::Fits, std::move(header), path,
                             [&] { s.io.print("Spectrum is modificated according to non-linear calibration!"); });
}

void save(Session& s) {
  Workspace& ws = s.ws;
  if (!ws.calibrated()) {
    s.io.print("Calibrate spectrum!");
    return;
  }
  // At a terminal the calibration is offered too; piped, the question stays
  // as it was and "l" is taken all the same.
  const std::string format = s.io.ask(s.io.interactive() ? "Save to file: csv (c) / text (t) / fits (f) / calibration (l) "
                                                         : "Save to file: csv (c) / text (t) / fits (f) ");
  const std::string base = default_base_name(ws.name);

  const auto choose_name = [&](const std::string& ext) -> std::string {
    const std::string proposal = ext == ".cal" ? calibration_file_name(ws.name) : base + ext;
    // At a terminal a file that is there already is named as such.
    std::error_code ec;
    const bool exists = s.io.interactive() && std::filesystem::exists(proposal, ec);
    if (s.io.ask("Save to file \"" + proposal + (exists ? "\"? It exists: replace it? (y/n) " : "\"? (y/n) ")) == "y")
      return proposal;
    return s.io.ask_file_name("Save to file: ");
  };
  // SIGTERM and SIGHUP let the writer remove what it began, then end the
  // program (at the end of this command).
  const auto report = [&](const std::string& file, const WriteStatus& status) {
    if (status.kind == WriteStatus::Stopped) {
      if (!interrupt_pending() && !termination_pending()) request_interrupt();  // the menu says what became of the command
      return;
    }
    // A Ctrl-C that came after the file was complete changes nothing.
    clear_interrupt();
    if (status.ok()) {
      s.io.print("Saved");
      s.unsaved_calibration = false;
    }
    else
      s.io.print("Cannot write \"" + file + "\": " + status.message);
  };
  // At a terminal: where the wavelengths are only extrapolated.
  const auto note_extrapolated = [&] {
    if (!s.io.interactive() || !ws.calibration || !ws.calibration->valid) return;
    const auto [lo, hi] = raw_span(ws.dat0);
    const auto [a, b] = *ws.calibration->valid;
    if (a <= lo && b >= hi) return;
    const double wa = (*ws.calibration)(a), wb = (*ws.calibration)(b);
    s.io.print("Note: wavelengths outside " + format_rounded(std::min(wa, wb), 2) + "\u2013" +
               format_rounded(std::max(wa, wb), 2) + " A are extrapolated.");
  };
  const auto own_input = [&](const std::string& file) {
    if (ws.source.empty() || !same_file(file, ws.source)) return false;
    s.io.print("Cannot write \"" + file + "\": it is the file the spectrum was loaded from (\"" + ws.source +
               "\"); its raw data would be lost. Save under another name.");
    return true;
  };

  if (format == "c" || format == "t") {
    const std::string file = choose_name(format == "c" ? ".csv" : ".dat");
    if (file.empty() || own_input(file)) return;
    note_extrapolated();
    TerminationGuard terminations;
    report(file, write_spectrum_file(ws.dat, ws.res, format == "c" ? SpectrumFormat::Csv : SpectrumFormat::Text, {},
                                     file));
  } else if (format == "l") {
    const std::string file = choose_name(".cal");
    if (file.empty() || own_input(file)) return;
    if (!ws.calibration) {
      s.io.print("The wavelengths of this spectrum were not made by a calibration that can be saved.");
      return;
    }
    if (const DispersionCheck check = ws.calibration->check(); !check.ok()) {
      s.io.print("The calibration is not saved: " + check.why());
      return;
    }
    TerminationGuard terminations;
    report(file, write_calibration_file(*ws.calibration, file));
  } else if (format == "f") {
    const std::string file = choose_name(".fits");
    if (file.empty() || own_input(file)) return;
    note_extrapolated();
    TerminationGuard terminations;
    report(file, save_fits(s, file));
  }
}

}  // namespace prismalux
