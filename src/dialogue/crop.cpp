/*
 * Narrows the calibrated table dat to a region marked in a window, once the user confirms it. dat0
 * is not touched, so a new calibration brings the full range back, while a second crop starts from
 * the already narrowed table.
 */
#include "dialogue/crop.h"

#include <cctype>

#include "dialogue/plot.h"
#include "output/crop.h"

namespace prismalux {

void crop(Session& s) {
  Workspace& ws = s.ws;
  if (!ws.calibrated()) {
    s.io.print("Calibrate spectrum!");
    return;
  }
  s.io.print("\nSelect region to crop (keep it):");
  s.io.print("Left click - left border");
  s.io.print("Right click - right border");
  const Selection sel = select_region(s, ws.dat, std::nullopt, "Crop spectrum");
  if (s.io.ask("Already crop spectrum? (y/n) ") != "y") return;
  if (!sel.usable()) {
    std::string why = sel.problem();
    // toupper needs a value in the range of unsigned char, hence the cast.
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    s.io.print(why + ": nothing was cropped.");
    return;
  }
  ws.dat = rows_between(ws.dat, sel.left, sel.right);
  if (ws.dat.rows() == 0) {
    s.io.print("No sample lies between the borders: the spectrum is now uncalibrated (calibrate it again).");
    return;
  }
  s.io.print("Kept " + format_rounded(ws.dat(0, 0), 2) + " - " + format_rounded(ws.dat(ws.dat.rows() - 1, 0), 2) +
             " A, " + std::to_string(ws.dat.rows()) + " samples.");
}

}  // namespace prismalux
