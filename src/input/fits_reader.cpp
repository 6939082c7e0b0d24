#include "input/fits_reader.h"

#include "input/fits_library.h"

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
    s.io.wait_enter();
    return false;
  }
  const bool use_scale =
      f.scale && s.io.ask("Spectrum is calibrated. Load calibration from file? (y/n) ") == "y";
  Workspace& ws = s.ws;
  ws.dat0.swap(f.table);
  if (use_scale) {
    const LinearScale& sc = *f.scale;
    ws.res = sc.cdelt;
    ws.dat = ws.dat0;
    for (Eigen::Index i = 0; i < ws.dat.rows(); ++i)
      ws.dat(i, 0) = sc.crval + (static_cast<double>(i) + 1 - sc.crpix) * sc.cdelt;
  }
  return true;
}

}  // namespace prismalux
