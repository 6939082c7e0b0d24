#include "app/command_line.h"
#include "base/version.h"

#include <unistd.h>

#include <new>

#include <ostream>

#include "app/apply.h"
#include "app/extract_command.h"
#include "app/identify_command.h"
#include "base/signals.h"

namespace prismalux {

std::optional<int> command_line(std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args.front();
  if (first == "--") {
    args.erase(args.begin());
    return std::nullopt;
  }
  // Subcommands: front ends of their own over the same functions.
  // Memory that runs out is said, as the menu says it, never an abort.
  const auto guarded = [&](const char* name, const auto& run) -> int {
    try {
      return run();
    } catch (const std::bad_alloc&) {
      out.flush();
      err << "prismalux " << name << ": not enough memory\n";
      return 1;
    }
  };
  if (first == "apply") {
    catch_interrupts();  // Ctrl-C: no new file, the summary, then the end (main raises SIGINT again)
    return guarded("apply", [&] { return run_apply({args.begin() + 1, args.end()}, out, err, ::isatty(STDERR_FILENO) != 0); });
  }
  if (first == "extract") {
    catch_interrupts();
    return guarded("extract", [&] { return run_extract({args.begin() + 1, args.end()}, out, err, ::isatty(STDERR_FILENO) != 0); });
  }
  if (first == "identify")
    return guarded("identify", [&] { return run_identify({args.begin() + 1, args.end()}, out, err); });
  if (first == "--help" || first == "-h") {
    out << "Usage: prismalux [FILE]\n"
           "       prismalux -- FILE      (a file whose name starts with -)\n"
           "       prismalux --help | --version\n"
           "       " << kApplyUsage << "       " << kIdentifyUsage << "       " << kExtractUsage << "\n"
           "\n"
           "Turns a 1-D spectrum measured in pixels into a wavelength-calibrated spectrum.\n"
           "Without FILE the program asks for one. Everything else is a numbered menu.\n"
           "\n"
           "Files that load:\n"
           "  FITS  .fits .fit .fts .fz (also gzip-compressed): one channel per 1-D image of\n"
           "        at least 100 samples; a wavelength scale in the file can be taken over\n"
           "  text  .csv .dat .txt .spec .flm .ascii .asc .tsv: columns of numbers; header\n"
           "        lines and the separator are found by themselves\n"
           "\n"
           "In a plot window: left click - left border, right click - right border;\n"
           "q, Escape or Ctrl+W closes it; the mouse wheel zooms the x axis (with Ctrl the\n"
           "y axis); the toolbar has Reset view, Zoom, Pan and Save figure.\n"
           "At the console: arrow keys and history, Tab completes file names and line names\n"
           "(\"Wavelength of line (A): \" takes Ha, Hb, NaD1, Ne 5852 ...; ? lists them);\n"
           "Ctrl-C abandons the command in progress, Ctrl-D ends the program.\n"
           "\n"
           "prismalux apply CAL FILE... applies the calibration file CAL (saved with \"l\" at\n"
           "\"save spectrum\"; calibration mode 7 reads it too) to every FILE and writes each\n"
           "as \"save spectrum\" does (FILE-spectrum.fits next to it):\n"
           "  --shift zeroth|LINE  shift the calibration onto the zeroth order or onto a line\n"
           "                       (a wavelength in A or a name such as Ha) found in each file\n"
           "  --search PX          how far from its predicted position (default 25)\n"
           "  --format csv|text|fits, --output-dir DIR (made when missing), --jobs N (default:\n"
           "  the number of cores), --force (replace outputs, calibrate calibrated files)\n"
           "It skips files whose output exists and files that have a wavelength scale, and\n"
           "exits with 0 when no file failed, 1 when one did, 2 for a usage error.\n"
           "\n"
           "prismalux identify FILE --lines LIST finds the lines of a lamp spectrum in the\n"
           "line list LIST (He, Ne, Ar, Kr, Xe, Hg, Cd, Zn, H, sky, several joined with \",\",\n"
           "or a file whose first column is a wavelength in A), prints them and writes the\n"
           "calibration file CAL (FILE without its extension, plus .cal):\n"
           "  --range MIN-MAX  the approximate wavelengths at the ends (else a FITS scale in\n"
           "                   FILE is refined, or the search is blind)\n"
           "  --order N (1-5; default: chosen from the lines), --channel C (default: the one\n"
           "  with the most lines), --output CAL, --force (replace CAL)\n"
           "It exits with 0 when identified, 1 when the identification is refused or a file\n"
           "cannot be read or written, 2 for a usage error. Calibration mode 6 does the same\n"
           "in the menu.\n"
           "\n"
           "prismalux extract FRAME... takes the spectrum out of each camera frame (a 2-D FITS\n"
           "image, a colour cube or a Bayer mosaic): it finds the brightest spectrum's trace,\n"
           "takes the background beside it away and sums the light across (--optimal: weighted\n"
           "by the profile, cosmic-ray hits left out), and writes FRAME-extracted.fits with the\n"
           "noise of each sample as the table NOISE; the output loads, identifies and applies\n"
           "as any spectrum. --trace STAR_FRAME extracts a lamp along a star's trace, --band\n"
           "Y0-Y1 along a band of rows; --spectrum K takes the K-th brightest.\n"
           "\n"
           "From a clone of the source, as root on Debian 12:\n"
           "  bash scripts/run     install what is missing, build, start on an example\n"
           "  bash scripts/test    install what is missing, build, run every test\n";
    return 0;
  }
  if (first == "--version" || first == "-V") {
    out << "prismaLux " << VERSION << "\n";
    return 0;
  }
  if (!first.empty() && first.front() == '-') {
    err << "prismalux: unknown option \"" << first << "\" (prismalux --help shows the usage; a file of that name: prismalux -- " << first << ")\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace prismalux
