/*
 * Chooses output names and routes each result to its writer. CSV and text are rendered by
 * write_delimited inside write_file_atomically; calibrated FITS goes to export_fits, while FITS
 * positions use the library's write function on an open descriptor. Failures come back as a
 * WriteStatus.
 */
#include "output/export.h"

#include "calibration/calibration_file.h"
#include "fits/fits_library.h"
#include "output/delimited.h"

namespace prismalux {

const char* extension_of(SpectrumFormat format) {
  switch (format) {
    case SpectrumFormat::Csv: return ".csv";
    case SpectrumFormat::Text: return ".dat";
    case SpectrumFormat::Fits: break;
  }
  return ".fits";
}

namespace {

// `name` up to the last "." of the file name itself: a "." in a folder name
// ("../foo") is not an extension.
std::string without_extension(const std::string& name) {
  // In "run.1/lamp" the dot at 3 precedes the slash at 5, so nothing is cut; "a.b.fits" loses only
  // ".fits".
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return extension ? name.substr(0, dot) : name;
}

}  // namespace

std::string calibration_file_name(const std::string& name) { return without_extension(name) + ".cal"; }

std::string renamed(const std::string& name, const std::string& suffix) { return without_extension(name) + suffix; }

WriteStatus write_positions_file(const SpectrumTable& raw, SpectrumFormat format, const FitsHeader& header,
                                 const std::string& path) {
  if (format == SpectrumFormat::Fits) {
    std::string unavailable;
    const FitsLibrary& fits = fits_library(unavailable);
    // Without a write function, the text filled in by fits_library becomes the message and no file
    // is touched.
    if (!fits.write) return {WriteStatus::Failed, unavailable};
    FitsHeader h = header;
    h.positions = true;
    // An empty history stays empty instead of becoming a bare prefix.
    if (!h.history.empty()) h.history = "prismaLux: " + h.history;
    return write_new_file_atomically(path, [&](int fd) { return fits.write(raw, 1.0, h, fd); });
  }
  const TextFormat text = format == SpectrumFormat::Csv ? TextFormat::Csv : TextFormat::Text;
  // The empty string means the producer itself has no failure to report; a write error or stop is
  // remembered behind `w` and still reaches the status.
  return write_file_atomically(path, [&](const WriteBytes& w) {
    write_delimited(raw, text, w, true);
    return std::string();
  });
}

std::string default_base_name(const std::string& name) { return without_extension(name) + "-spectrum"; }

WriteStatus write_spectrum_file(const SpectrumTable& dat, double res, SpectrumFormat format, FitsHeader header,
                                const std::string& path, const std::function<void()>& announce) {
  if (format == SpectrumFormat::Fits) return export_fits(dat, res, std::move(header), path, announce);
  const TextFormat text = format == SpectrumFormat::Csv ? TextFormat::Csv : TextFormat::Text;
  return write_file_atomically(path, [&](const WriteBytes& w) {
    write_delimited(dat, text, w);
    return std::string();
  });
}

WriteStatus write_calibration_file(const Calibration& c, const std::string& path) {
  // The JSON is complete before the target is opened, and goes out in one piece.
  const std::string text = calibration_json(c);
  return write_file_atomically(path, [&](const WriteBytes& w) {
    w(text);
    return std::string();
  });
}

}  // namespace prismalux
