/*
 * Decides from a file's name how to read it as a spectrum, and reads it without asking the user
 * anything. load_spectrum turns away what is not a regular file, lets file_kind choose the FITS or
 * the text reader, and moves the result into one LoadedSpectrum, where a failure is a text in
 * `error`. wavelength_column is a separate step on a table already read: it goes back to the file
 * for the header line, which the table does not hold.
 */
#include "input/spectrum_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "base/text.h"
#include "fits/fits_library.h"
#include "input/fits_reader.h"
#include "input/text_reader.h"

namespace prismalux {

FileKind file_kind(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto holds = [&](const char* ext) { return lower.find(ext) != std::string::npos; };
  // The order of the tests settles names with two endings: "star.fits.txt" is FITS, "star.txt.fz"
  // is text.
  if (holds(".fit")) return FileKind::Fits;
  if (holds(".csv") || holds(".dat") || holds(".txt")) return FileKind::Text;
  // The names archives give their spectra, tested after the ones above so
  // that every name keeps the kind it had.
  if (holds(".fts") || holds(".fz")) return FileKind::Fits;
  // ".asc" also matches ".ascii", which therefore needs no entry.
  for (const char* ext : {".spec", ".flm", ".asc", ".tsv"})
    if (holds(ext)) return FileKind::Text;
  return FileKind::Unknown;
}

LoadedSpectrum load_spectrum(const std::string& path) {
  LoadedSpectrum out;
  // Only a regular file: a FIFO or a device would block or never end.
  struct stat st {};
  // When stat itself fails, as for a missing file, nothing is refused here and the reader chosen
  // below reports the error.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? "is a folder, not a spectrum file"
                                    : "is not a regular file (a FIFO, a device or a socket)";
    return out;
  }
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
        // No error but no rows: the reader's account of what the file does hold is preferred to
        // the general message.
        out.error = f.contents.empty() ? "no 1-D image of at least 100 samples (2D images are not supported)" : f.contents;
      } else {
        out.table.swap(f.table);
        out.scale = f.scale;
        out.falling_scale = f.falling_scale;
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
      // rfind from position 0 can match only at the start of the line, so this is a prefix test.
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
  // At most 200 lines are looked at, so a long text without numbers is not read to its end.
  for (int n = 0; n < 200 && std::getline(in, line); ++n) {
    std::string_view v = trim(line);
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    v = trim(v);
    if (v.empty()) continue;
    const char c = v.front();
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') break;
    header = std::string(v);
  }
  // "# Wavelength(nm),Flux" has lost its "#" by now and gives "wavelength(nm)", hence 10. Without
  // a header the word is empty and matches nothing.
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
    // Written as a negated range so that a NaN, which fails every comparison, is refused too.
    if (!(w >= 1000 && w <= 100000)) return std::nullopt;
    // After 4000, 4019.5 passes; 4020 (a step of 20) and a repeated 4000 do not. One bad row
    // rejects the whole column.
    if (i > 0 && !(w > t(i - 1, 0) && w - t(i - 1, 0) < 20)) return std::nullopt;
  }
  return 1.0;
}

}  // namespace prismalux
