#include "app/menu.h"
#include "base/version.h"

#include <csignal>
#include <filesystem>
#include <new>
#include <ostream>

#include "dialogue/calibrate.h"
#include "console/line_editor.h"
#include "dialogue/crop.h"
#include "dialogue/load.h"
#include "dialogue/save.h"
#include "dialogue/plot.h"

namespace prismalux {
namespace {

constexpr const char* kRule = "========================";

// Runs one command. When memory runs out on the way, one line says so and
// the workspace stays as it was: every command builds its new tables first
// and stores them at its end.
// Ctrl-C at a terminal abandons the command the same way: any window is
// closed, and the next answer it would read is not read.
template <typename Command>
void guarded(Session& s, const char* name, Command command) {
  const std::string name_before = s.ws.name;
  try {
    command();
    if (!interrupt_pending()) return;
  } catch (const std::bad_alloc& e) {
    s.io.print(std::string(name) + ": not enough memory (" + e.what() + "); the spectrum is as it was.");
    return;
  } catch (const Interrupted&) {
  }
  clear_interrupt();
  s.ws.name = name_before;
  s.io.print(std::string(name) + ": interrupted (Ctrl-C); nothing was changed.");
}

void calibration_menu(Session& s) {
  s.io.print("");
  s.io.print("calibrate");
  s.io.print("1 point (0th order): 1");
  s.io.print("2 points (0th order): 2");
  s.io.print("2 points (2 lines): 3");
  s.io.print("n points (n lines): 4");
  const bool previous = previous_calibration_applies(s);
  if (previous) s.io.print("previous calibration (" + s.previous->calibration.source + "): 5");
  // At a terminal the modes that are not the Parts' are listed; piped, the
  // menu stays as it was and they are accepted all the same.
  if (s.io.interactive()) {
    s.io.print("lamp lines from a list (automatic): 6");
    s.io.print("calibration file: 7");
  }
  s.io.print(kRule);
  const auto mode = parse_whole(s.io.ask("option: "));
  const bool known = mode && ((*mode >= 1 && *mode <= 4) || *mode == 6 || *mode == 7 || (*mode == 5 && previous));
  if (!known && s.io.interactive()) {
    if (mode && *mode == 5)
      s.io.print(why_no_previous_calibration(s) + " Nothing was calibrated.");
    else
      s.io.print(std::string("The calibration modes are 1, 2, 3, 4, ") + (previous ? "5, " : "") +
                 "6, 7; nothing was calibrated.");
  }
  if (!mode) return;
  switch (*mode) {
    case 1: calibrate(s, 1, true); break;
    case 2: calibrate(s, 2, true); break;
    case 3: calibrate(s, 2, false); break;
    case 4: calibrate_n(s); break;
    case 5:
      if (previous) calibrate_previous(s);
      break;
    case 6: calibrate_automatic(s); break;
    case 7: calibrate_from_file(s); break;
    default: break;
  }
}

// Whether the program may end: at a terminal, a calibration made and not
// saved is asked about; "y" or the end of input ends it.
bool may_end(Session& s) {
  if (!s.io.interactive() || !s.unsaved_calibration) return true;
  try {
    return s.io.ask("The calibration is not saved. Exit anyway? (y/n) ") == "y";
  } catch (const EndOfInput&) {
    return true;
  } catch (const Interrupted&) {
    clear_interrupt();
    return false;
  }
}

}  // namespace

void menu(Session& s) {
  for (;;) {
    s.io.print("calibrate spectrum: 1");
    s.io.print("crop spectrum: 2");
    s.io.print("plot spectrum: 3");
    s.io.print("save spectrum: 4");
    s.io.print("load new file: 5");
    s.io.print("exit: 0");
    s.io.print(kRule);
    std::optional<long long> option;
    for (;;) {
      try {
        option = parse_whole(s.io.ask("option: "));
        break;
      } catch (const Interrupted&) {
        // At a terminal Ctrl-C clears the line, as in a shell.
        clear_interrupt();
        s.io.print("");
      } catch (const EndOfInput&) {
        if (may_end(s)) throw;
        s.io.print("");
      }
    }
    if ((!option || *option < 0 || *option > 5) && s.io.interactive())
      s.io.print("Please answer with the number of a command: 1, 2, 3, 4, 5, or 0 to exit.");
    if (!option) continue;
    switch (*option) {
      case 0:
        if (may_end(s)) return;
        break;
      case 1: guarded(s, "calibrate spectrum", [&] { calibration_menu(s); }); break;
      case 2: guarded(s, "crop spectrum", [&] { crop(s); }); break;
      case 3: guarded(s, "plot spectrum", [&] { plot_spektrum(s); }); break;
      case 4: guarded(s, "save spectrum", [&] { save(s); }); break;
      case 5: guarded(s, "load new file", [&] { load1(s); }); break;
      default: break;
    }
    s.io.print(kRule);
    s.io.print("");
  }
}

int run_program(const std::vector<std::string>& args, Session& s) {
  try {
    s.io.print(std::string("prismaLux v") + VERSION);
    s.io.print("");
    const std::string name = args.empty() ? ask_input_file(s) : args.front();
    s.ws.name = name;
    guarded(s, "load", [&] {
      if (is_existing_file(name)) {
        load(s, name);
      } else {
        not_found(s, name);
        load1(s);
      }
    });
    menu(s);
  } catch (const EndOfInput&) {
    s.io.out() << '\n';
  } catch (const Interrupted&) {
    // Ctrl-C at the menu (or at the first question) ends the program, as
    // the signal would.
    s.io.out() << '\n';
    s.io.out().flush();
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return 130;
  }
  s.io.out().flush();
  return 0;
}

}  // namespace prismalux
