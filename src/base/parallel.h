// Work shared out over threads without ever ending the program: a part
// whose thread cannot start (an address-space or thread limit) is done in
// the calling thread, and an exception of any part (std::bad_alloc) comes
// back to the caller once every part is done.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <exception>
#include <thread>
#include <vector>

namespace prismalux {

// Calls work(k) for k = 0 .. n - 1: k > 0 on threads of their own, k = 0
// and any part whose thread could not start in this one. Rethrows the
// first part's exception after all have ended.
template <typename Work>
void run_parts(size_t n, Work&& work) {
  std::vector<std::exception_ptr> errors(n);
  std::vector<char> here(n, 0);
  std::vector<std::thread> pool;
  pool.reserve(n);
  const auto guarded = [&](size_t k) noexcept {
    try {
      work(k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  for (size_t k = 1; k < n; ++k) {
    try {
      pool.emplace_back(guarded, k);
    } catch (...) {
      here[k] = 1;
    }
  }
  if (n > 0) guarded(0);
  for (size_t k = 1; k < n; ++k)
    if (here[k]) guarded(k);
  for (auto& t : pool) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace prismalux

namespace prismalux {

// Produces items 0 .. n - 1 on up to `parts` threads (run_parts: a part
// whose thread cannot start is done here) and hands each to `consume` in
// order of k, one at a time, on whichever thread finished the next one.
// produce(k, slot) fills `slot`, which is reused: item k has slot k % ahead,
// and at most `ahead` items are made beyond the last one consumed. No new
// item is begun once keep_going() is false or consume(k, slot) returns
// false. The first exception of a produce or consume comes back to the
// caller once every part has ended (no item is begun after it).
template <typename Slot, typename Produce, typename Consume, typename KeepGoing>
void run_in_order(size_t n, size_t parts, size_t ahead, Produce&& produce, Consume&& consume, KeepGoing&& keep_going) {
  if (ahead == 0) ahead = 1;
  std::vector<Slot> slots(std::min(ahead, std::max<size_t>(n, 1)));
  ahead = slots.size();
  std::vector<char> ready(slots.size(), 0);
  std::mutex m;
  std::condition_variable room;
  size_t next = 0, consumed = 0;
  bool consuming = false;
  bool no_new = false;  // keep_going() said no: items begun are still consumed
  bool halted = false;  // consume said no, or an exception: nothing more
  const auto part = [&](size_t) {
    try {
      for (;;) {
        size_t k;
        {
          std::unique_lock lock(m);
          room.wait(lock, [&] { return halted || no_new || next >= n || next < consumed + ahead; });
          if (halted || no_new || next >= n || !keep_going()) {
            no_new = true;
            room.notify_all();
            return;
          }
          k = next++;
        }
        produce(k, slots[k % ahead]);
        std::unique_lock lock(m);
        ready[k % ahead] = 1;
        if (consuming) continue;
        consuming = true;
        while (consumed < n && ready[consumed % ahead] && !halted) {
          const size_t c = consumed;
          lock.unlock();
          bool more;
          try {
            more = consume(c, slots[c % ahead]);
          } catch (...) {
            lock.lock();
            consuming = false;
            throw;
          }
          lock.lock();
          ready[c % ahead] = 0;
          ++consumed;
          if (!more) halted = true;
          room.notify_all();
        }
        consuming = false;
      }
    } catch (...) {
      std::lock_guard lock(m);
      halted = true;
      room.notify_all();
      throw;
    }
  };
  run_parts(std::max<size_t>(1, std::min(parts, n)), part);
}

}  // namespace prismalux
