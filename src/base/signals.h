// The signals that ask the program to stop what it is doing: Ctrl-C
// (SIGINT) at a terminal abandons the command in progress; SIGTERM and
// SIGHUP, while a file is being written, let the writer clean up first.
// Each handler only sets a flag; whoever acts on it clears it.
#pragma once

namespace prismalux {

// Ctrl-C: set by the handler (or request_interrupt), cleared by whoever acts.
bool interrupt_pending();
void request_interrupt();
void clear_interrupt();
// Installs the Ctrl-C handler (a flag; no restart of interrupted reads).
void catch_interrupts();

// SIGTERM or SIGHUP caught while a TerminationGuard was alive; 0: none.
int termination_pending();

// While alive, SIGTERM and SIGHUP set a flag instead of ending the program;
// at its end the old handlers are back, and a signal that came meanwhile
// ends the program as it would have (after the writer has cleaned up).
class TerminationGuard {
 public:
  TerminationGuard();
  ~TerminationGuard() noexcept(false);
  TerminationGuard(const TerminationGuard&) = delete;
  TerminationGuard& operator=(const TerminationGuard&) = delete;
  // Ends the program by the signal that came, if one came.
  static void end_if_terminated();

 private:
  bool installed_ = false;
};

// The flags the handlers set. A library loaded at run time that carries its
// own copy of this code adopts the program's (adopt_stop_flags), so that one
// Ctrl-C or SIGTERM reaches both.
struct StopFlags;
StopFlags* stop_flags();
void adopt_stop_flags(StopFlags* program);

// True when the work in progress should stop: Ctrl-C, SIGTERM or SIGHUP.
inline bool stop_requested() { return interrupt_pending() || termination_pending() != 0; }

}  // namespace prismalux
