#include "base/signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace prismalux {
namespace {

}  // namespace

struct StopFlags {
  std::atomic<bool> interrupted{false};
  std::atomic<int> terminated{0};
};

namespace {

StopFlags own;
std::atomic<StopFlags*> flags{&own};
std::mutex guards_mutex;
int guards = 0;  // TerminationGuards alive (the batch runner has several threads)
struct sigaction old_term {}, old_hup {};

void on_interrupt(int) { flags.load()->interrupted = true; }
void on_termination(int sig) { flags.load()->terminated = sig; }

}  // namespace

StopFlags* stop_flags() { return flags; }
void adopt_stop_flags(StopFlags* program) { flags = program ? program : &own; }

bool interrupt_pending() { return flags.load()->interrupted; }
void request_interrupt() { flags.load()->interrupted = true; }
void clear_interrupt() { flags.load()->interrupted = false; }

void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // reads are interrupted, not restarted
  ::sigaction(SIGINT, &sa, nullptr);
}

int termination_pending() { return flags.load()->terminated; }

TerminationGuard::TerminationGuard() {
  std::lock_guard lock(guards_mutex);
  if (guards++ == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGHUP, &sa, &old_hup);
  }
  installed_ = true;
}

TerminationGuard::~TerminationGuard() noexcept(false) {
  if (!installed_) return;
  {
    std::lock_guard lock(guards_mutex);
    if (--guards != 0) return;
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
  }
  end_if_terminated();
}

void TerminationGuard::end_if_terminated() {
  const int sig = flags.load()->terminated;
  if (!sig) return;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace prismalux
