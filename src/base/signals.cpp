#include "base/signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace prismalux {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> terminated{0};
std::mutex guards_mutex;
int guards = 0;  // TerminationGuards alive (the batch runner has several threads)
struct sigaction old_term {}, old_hup {};

void on_interrupt(int) { interrupted = true; }
void on_termination(int sig) { terminated = sig; }

}  // namespace

bool interrupt_pending() { return interrupted; }
void request_interrupt() { interrupted = true; }
void clear_interrupt() { interrupted = false; }

void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // reads are interrupted, not restarted
  ::sigaction(SIGINT, &sa, nullptr);
}

int termination_pending() { return terminated; }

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
  const int sig = terminated;
  if (!sig) return;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace prismalux
