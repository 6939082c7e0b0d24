// Work shared out over threads without ever ending the program: a part
// whose thread cannot start (an address-space or thread limit) is done in
// the calling thread, and an exception of any part (std::bad_alloc) comes
// back to the caller once every part is done.
#pragma once

#include <cstddef>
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
