#include "calibration/identify_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "calibration/shift.h"

namespace prismalux {

bool valid_everywhere(const Identification& id) { return id.valid_min <= id.xmin && id.valid_max >= id.xmax; }

std::string valid_range_text(const Relation& relation, double from, double to) {
  const double a = relation(from), b = relation(to);
  char text[160];
  std::snprintf(text, sizeof text, "%.2f - %.2f A", std::min(a, b), std::max(a, b));
  return text;
}

std::string valid_range_text(const Identification& id) { return valid_range_text(id.relation, id.valid_min, id.valid_max); }

std::string move_text(const Identification& id) {
  const auto signed_text = [](double v, int digits) {
    std::string t = format_rounded(v, digits);
    if (t.find_first_not_of("-0.") == std::string::npos) t = format_rounded(0.0, digits);  // no "-0.00"
    return (t[0] == '-' ? "" : "+") + t;
  };
  return "shift " + signed_text(id.moved_shift_px, 2) + " px at reference pixel " + format_rounded(id.moved_centre, 1) +
         ", stretch " + signed_text(100 * id.moved_stretch, 3) + " %";
}

const char* line_use_text(LineUse use) {
  switch (use) {
    case LineUse::Used: return "";
    case LineUse::Clipped: return "clipped (leave-one-out residual above 3 RMS)";
    case LineUse::Blend: return "blend (another list line within the line's width)";
    case LineUse::TooWide: return "blend (wider than the other lines)";
    case LineUse::Saturated: return "saturated (its centre is not measured)";
    case LineUse::LeftOut: break;
  }
  return "left out (dN)";
}

Calibration identification_calibration(const Identification& id, const SpectrumTable& raw, const std::string& source,
                                       const LineList& list, const std::string& suffix) {
  const std::string& list_name = list.name;
  char rms[64];
  std::snprintf(rms, sizeof rms, "%.4f A (%.3f px)", id.rms_angstrom, id.rms_px);
  const std::string how = "lamp lines identified in the list " + list_name + ": " + std::to_string(id.used) +
                          " lines, polynomial of order " + std::to_string(id.order) + ", RMS " + rms + suffix;
  Calibration c = new_calibration(
      id.relation, raw, source,
      how + (valid_everywhere(id) ? "" : "; valid " + valid_range_text(id) + ", extrapolated beyond"));
  for (const auto& l : id.lines)
    c.lines.push_back({l.position, l.error, l.wavelength, l.name, l.residual, l.used(), line_use_text(l.use)});
  const double lo = std::max(id.valid_min, c.xmin), hi = std::min(id.valid_max, c.xmax);
  if (lo < hi) c.valid = std::make_pair(lo, hi);
  add_shift_positions(c, raw, 2, list.absorption ? ShiftLook::Dip : ShiftLook::Peak);
  c.rms_angstrom = id.rms_angstrom;
  c.rms_px = id.rms_px;
  return c;
}

std::vector<std::string> identification_table(const Identification& id, const std::string& list_name) {
  std::vector<std::string> out;
  char row[256];
  std::snprintf(row, sizeof row, "Identified %d lines of %s among %d found in the spectrum (order %d):", id.used,
                list_name.c_str(), id.detected, id.order);
  out.push_back(row);
  out.push_back("    N  position (px)       wavelength (A)  name            residual (A)     (px)");
  int k = 0;
  for (const auto& l : id.lines) {
    std::snprintf(row, sizeof row, "  %3d  %9.3f +- %5.3f  %10.3f      %-14s  %+10.4f  %+7.3f%s%s", ++k, l.position,
                  std::isfinite(l.error) ? l.error : 0.0, l.wavelength, l.name.empty() ? "-" : l.name.c_str(), l.residual,
                  l.residual_px, l.used() ? "" : "  left out: ", line_use_text(l.use));
    out.push_back(row);
  }
  std::snprintf(row, sizeof row, "RMS of the residuals: %.4f A (%.4f px) over %d lines", id.rms_angstrom, id.rms_px, id.used);
  out.push_back(row);
  if (!valid_everywhere(id)) {
    std::snprintf(row, sizeof row, "Valid range: %.1f - %.1f px (%s); beyond it the relation is extrapolated", id.valid_min,
                  id.valid_max, valid_range_text(id).c_str());
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> found_lines_table(const LineSearch& found) {
  std::vector<std::string> out;
  char row[256];
  // (A spectrum sampled finer than it was recorded says its recorded pixel.)
  char pixel[64] = "";
  if (found.pixel != 1) std::snprintf(pixel, sizeof pixel, "; a recorded pixel is %.4g px", found.pixel);
  std::snprintf(row, sizeof row, "Found %zu lines (noise %.4g, median FWHM %.2f px%s):", found.lines.size(), found.noise,
                found.median_fwhm, pixel);
  out.push_back(row);
  out.push_back("    N  position (px)       FWHM (px)        height        S/N");
  int k = 0;
  for (const auto& l : found.lines) {
    std::snprintf(row, sizeof row, "  %3d  %9.3f +- %5.3f  %8.2f  %12.5g  %9.1f%s", ++k, l.position,
                  std::isfinite(l.error) ? l.error : 0.0, l.fwhm, l.height, l.snr, l.saturated ? "  flat top" : "");
    out.push_back(row);
  }
  return out;
}

}  // namespace prismalux
