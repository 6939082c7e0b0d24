#include "fits/fits_isolation.h"

#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

namespace prismalux {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The child's limits: CPU seconds, wall-clock seconds, and address space
// beyond what the program already uses. A 10^7-sample image decodes in
// well under a second and a few hundred MB.
std::atomic<int> cpu_seconds{20}, wall_seconds{40};

// The address space all decoding children of a run may take together: a
// child first takes a part of it, and one that runs out takes all of it.
constexpr rlim_t kBudget = rlim_t{3} << 30, kFirstTurn = rlim_t{1} << 30;

class Budget {
 public:
  // Takes `bytes`, waiting while other children hold them; false when a
  // stop is requested meanwhile.
  bool take(rlim_t bytes) {
    std::unique_lock lock(m_);
    // A child waiting for all of it goes first: smaller turns wait for it.
    const bool all = bytes == kBudget;
    wanting_all_ += all;
    while (free_ < bytes || (!all && wanting_all_ > 0)) {
      if (stop_requested()) {
        wanting_all_ -= all;
        return false;
      }
      returned_.wait_for(lock, std::chrono::milliseconds(100));
    }
    wanting_all_ -= all;
    free_ -= bytes;
    return true;
  }
  void give(rlim_t bytes) {
    {
      std::lock_guard lock(m_);
      free_ += bytes;
    }
    returned_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable returned_;
  rlim_t free_ = kBudget;
  int wanting_all_ = 0;  // children waiting for the whole budget
};

Budget& budget() {
  static Budget b;
  return b;
}

// Exit statuses of the child.
constexpr int kDone = 0, kNoMemory = 3, kFailed = 4;

// The start of a file of /proc/self ("" when it cannot be read).
std::string proc_self(const char* name) {
  const int fd = ::open((std::string("/proc/self/") + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The most address space the process has had, in bytes (0 when unknown).
rlim_t peak_address_space() {
  const std::string status = proc_self("status");
  const size_t at = status.find("VmPeak:");
  return at == std::string::npos ? 0 : static_cast<rlim_t>(std::strtoull(status.c_str() + at + 7, nullptr, 10)) * 1024;
}

// The result as bytes: numbers as they lie in memory (the same program reads
// them back), strings with their length first.
struct Writer {
  std::string bytes;
  template <class T>
  void put(const T& v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put(const std::string& s) {
    put(static_cast<std::uint64_t>(s.size()));
    bytes += s;
  }
};

struct Reader {
  std::string_view bytes;
  bool ok = true;
  template <class T>
  void get(T& v) {
    if (bytes.size() < sizeof v) {
      ok = false;
      return;
    }
    std::memcpy(&v, bytes.data(), sizeof v);
    bytes.remove_prefix(sizeof v);
  }
  void get(std::string& s) {
    std::uint64_t n = 0;
    get(n);
    if (!ok || bytes.size() < n) {
      ok = false;
      return;
    }
    s.assign(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
};

// All but the samples, which go through the pipe on their own.
std::string encode_rest(const FitsSpectrum& r) {
  Writer w;
  w.put(static_cast<std::uint8_t>(r.scale.has_value()));
  if (r.scale) {
    w.put(static_cast<std::int32_t>(r.scale->kind));
    w.put(r.scale->cdelt), w.put(r.scale->crval), w.put(r.scale->crpix), w.put(r.scale->to_angstrom);
  }
  w.put(static_cast<std::uint64_t>(r.notes.size()));
  for (const auto& n : r.notes) w.put(n);
  w.put(static_cast<std::uint64_t>(r.cards.size()));
  for (const auto& c : r.cards) w.put(c);
  w.put(r.contents), w.put(r.scale_note), w.put(r.checksum_note), w.put(r.error);
  w.put(static_cast<std::uint8_t>(r.has_tables | r.falling_scale << 1 | r.damaged << 2));
  return std::move(w.bytes);
}

// False when the bytes are not a whole result.
bool decode_rest(std::string_view bytes, FitsSpectrum& r) {
  Reader in{bytes};
  std::uint8_t has_scale = 0;
  in.get(has_scale);
  if (has_scale) {
    WavelengthScale s;
    std::int32_t kind = 0;
    in.get(kind);
    if (kind < 0 || kind > 2) return false;
    s.kind = static_cast<WavelengthScale::Kind>(kind);
    in.get(s.cdelt), in.get(s.crval), in.get(s.crpix), in.get(s.to_angstrom);
    r.scale = s;
  }
  for (auto* list : {&r.notes, &r.cards}) {
    std::uint64_t n = 0;
    in.get(n);
    if (!in.ok || n > in.bytes.size()) return false;
    list->resize(static_cast<size_t>(n));
    for (auto& item : *list) in.get(item);
  }
  in.get(r.contents), in.get(r.scale_note), in.get(r.checksum_note), in.get(r.error);
  std::uint8_t flags = 0;
  in.get(flags);
  r.has_tables = flags & 1, r.falling_scale = flags & 2, r.damaged = flags & 4;
  return in.ok && in.bytes.empty();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The address space the process has now, in bytes (0 when unknown).
rlim_t address_space_in_use() {
  return static_cast<rlim_t>(std::strtoull(proc_self("statm").c_str(), nullptr, 10)) *
         static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void run_child(int out, const ChildWork& work, rlim_t extra, pid_t parent) {
  // Dies with the program, however the program ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kFailed);
  // What the decoder might print is not the user's business.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  const rlim_t seconds = static_cast<rlim_t>(cpu_seconds.load());
  const rlimit cpu{seconds, seconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const rlim_t start = address_space_in_use();
  if (!kAddressSanitizer) {  // its shadow memory is address space too
    const rlim_t limit = start + extra;
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && (as.rlim_cur == RLIM_INFINITY || as.rlim_cur > limit)) {
      as.rlim_cur = limit;
      ::setrlimit(RLIMIT_AS, &as);
    }
  }
  int status = kFailed;
  try {
    errno = 0;
    bool failed = false;
    const std::string bytes = work(failed);
    // A decoder that failed on an allocation, or after taking much of its
    // room, ran out of it (the library says only that it could not decode).
    if (failed && !kAddressSanitizer && (errno == ENOMEM || peak_address_space() > start + extra / 4))
      ::_exit(kNoMemory);
    const std::uint64_t length = bytes.size();
    const bool sent = write_all(out, {reinterpret_cast<const char*>(&length), sizeof length}) && write_all(out, bytes);
    status = sent ? kDone : kFailed;
  } catch (const std::bad_alloc&) {
    status = kNoMemory;
  } catch (...) {
  }
  ::_exit(status);
}

}  // namespace

void set_decoding_limits(int cpu, int wall) {
  cpu_seconds = std::max(cpu, 1);
  wall_seconds = std::max(wall, 1);
}

std::shared_mutex& fits_library_calls() {
  static std::shared_mutex m;
  return m;
}

bool packed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char start[4] = {};
  const ssize_t n = ::read(fd, start, sizeof start);
  ::close(fd);
  if (n < 2) return false;
  // gzip, compress, pack and LZH (0x1f ...), pkzip, bzip2: what the FITS
  // library unpacks before it reads.
  if (start[0] == 0x1f && (start[1] == 0x8b || start[1] == 0x9d || start[1] == 0x1e || start[1] == 0xa0)) return true;
  if (n >= 4 && start[0] == 'P' && start[1] == 'K' && start[2] == 3 && start[3] == 4) return true;
  return n >= 3 && start[0] == 'B' && start[1] == 'Z' && start[2] == 'h';
}

namespace {

// One child with `extra` bytes of room; `no_memory` says that it ran out.
ChildBytes decode_once(const ChildWork& work, rlim_t extra, bool& no_memory) {
  ChildBytes out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = std::string("cannot start its decoder (") + std::strerror(errno) + ")";
    return out;
  }
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // fewer turns for large images
  pid_t pid = -1;
  {
    std::unique_lock lock(fits_library_calls());
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) run_child(fds[1], work, extra, parent);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    out.error = std::string("cannot start its decoder (") + std::strerror(errno) + ")";
    return out;
  }
  // Reads exactly `n` bytes into `p`; false at the end of the data, an
  // error or the deadline (`late`).
  bool late = false, stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wall_seconds.load());
  const auto read_exactly = [&](char* p, size_t n) {
    while (n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fds[0], POLLIN, 0};
      // Waits in short turns, so that Ctrl-C or SIGTERM ends the decoding.
      const int r = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 200))) : 0;
      if (stop_requested()) {
        stopped = true;
        return false;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && left.count() > 200) continue;
      if (r == 0) late = true;
      if (r <= 0) return false;
      const ssize_t got = ::read(fds[0], p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got, n -= static_cast<size_t>(got);
    }
    return true;
  };
  std::uint64_t length = 0;
  bool whole = read_exactly(reinterpret_cast<char*>(&length), sizeof length) && length < (std::uint64_t{1} << 40);
  if (whole) {
    try {
      out.bytes.resize(static_cast<size_t>(length));
      whole = read_exactly(out.bytes.data(), out.bytes.size());
    } catch (const std::bad_alloc&) {
      whole = false;
    }
  }
  // Nothing more may follow.
  char more = 0;
  if (whole && !late && read_exactly(&more, 1)) whole = false;
  ::close(fds[0]);
  if (late || stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool cpu_limit = WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL);
  if (stopped) {
    out = ChildBytes{};
    out.error = "stopped while its data were decoded";
  } else if (late || cpu_limit) {
    out.error = "decoding its data did not finish in time (the file is damaged)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMemory) {
    no_memory = true;
    out = ChildBytes{};
    out.error = "not enough memory to decode its data";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kDone || !whole) {
    out = ChildBytes{};
    out.error = "its data cannot be decoded (the file is damaged)";
  }
  return out;
}

}  // namespace

ChildBytes run_in_child(const ChildWork& work) {
  // A part of the run's budget first; all of it, once the others are done,
  // for a file that needs more.
  ChildBytes out;
  for (const rlim_t extra : {kFirstTurn, kBudget}) {
    if (!budget().take(extra)) {
      out.error = "stopped while its data were decoded";
      return out;
    }
    bool no_memory = false;
    out = decode_once(work, extra, no_memory);
    budget().give(extra);
    if (!no_memory) return out;
  }
  out.error = "decoding its data needs more than " + std::to_string(kBudget >> 30) +
              " GiB of memory, the most that decoding may take";
  return out;
}

FitsSpectrum read_in_child(const std::string& path, FitsSpectrum (*read)(const std::string&)) {
  const ChildBytes got = run_in_child([&](bool& failed) {
    const FitsSpectrum r = read(path);
    failed = !r.error.empty();
    // The samples, then the rest.
    const std::int64_t shape[2] = {r.table.rows(), r.table.cols()};
    std::string bytes(reinterpret_cast<const char*>(shape), sizeof shape);
    if (r.table.size()) bytes.append(reinterpret_cast<const char*>(r.table.data()), static_cast<size_t>(r.table.size()) * 8);
    return bytes + encode_rest(r);
  });
  FitsSpectrum out;
  if (!got.error.empty()) {
    out.error = got.error;
    return out;
  }
  std::int64_t shape[2] = {};
  std::string_view bytes = got.bytes;
  bool whole = bytes.size() >= sizeof shape;
  if (whole) std::memcpy(shape, bytes.data(), sizeof shape), bytes.remove_prefix(sizeof shape);
  whole = whole && shape[0] >= 0 && shape[1] >= 0 &&
          (shape[1] == 0 || shape[0] <= static_cast<std::int64_t>(bytes.size() / 8) / shape[1]);
  if (whole) {
    const size_t samples = static_cast<size_t>(shape[0] * shape[1]) * 8;
    out.table.resize(shape[0], shape[1]);
    if (samples) std::memcpy(out.table.data(), bytes.data(), samples);
    bytes.remove_prefix(samples);
    whole = decode_rest(bytes, out);
  }
  if (!whole) {
    out = FitsSpectrum{};
    out.error = "its data cannot be decoded (the file is damaged)";
  }
  return out;
}

}  // namespace prismalux
