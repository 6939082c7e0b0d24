#include "base/printable.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <cstdio>

namespace prismalux {
namespace {

void escape(std::string& out, unsigned char byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  out += hex;
}

// The length of the valid UTF-8 character at the start of `s` (1 to 4), 0
// when it is not one, or -1 when `s` ends inside what may still become one.
int character_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  int n;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  for (int i = 1; i < n; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -1;
    const unsigned char c = b(static_cast<size_t>(i));
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return n;
}

// Appends the printable form of `text` to `out`; returns how many bytes at
// its end were left (a character not yet complete) when `more` may follow.
size_t append_printable(std::string& out, std::string_view text, bool more) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (c == '\n' || c == '\r' || c == '\t') out += static_cast<char>(c);
      else escape(out, c);
      ++i;
      continue;
    }
    const int n = character_length(text.substr(i));
    if (n < 0 && more) return text.size() - i;
    if (n <= 0) {
      escape(out, c);
      ++i;
      continue;
    }
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape(out, c), escape(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text, false);
  return out;
}

class PrintableStream::Buffer : public std::streambuf {
 public:
  explicit Buffer(std::streambuf* to) : to_(to) {}
  ~Buffer() override { finish(); }

  void finish() {
    pass(false);
    to_->pubsync();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += static_cast<char>(c);
    if (pending_.size() >= 4096) pass(true);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= 4096) pass(true);
    return n;
  }
  int sync() override {
    pass(true);
    return to_->pubsync();
  }

 private:
  // Everything pending written on, but a character not yet complete.
  void pass(bool more) {
    std::string out;
    const size_t left = append_printable(out, pending_, more);
    to_->sputn(out.data(), static_cast<std::streamsize>(out.size()));
    pending_.erase(0, pending_.size() - left);
  }

  std::streambuf* to_;
  std::string pending_;
};

namespace {

// The streams filtered now, each with its own buffer beneath the filter.
std::mutex filtered_lock;
std::vector<std::pair<const std::ostream*, std::streambuf*>>& filtered() {
  static std::vector<std::pair<const std::ostream*, std::streambuf*>> streams;
  return streams;
}

}  // namespace

PrintableStream::PrintableStream(std::ostream& stream)
    : stream_(stream), buffer_(std::make_unique<Buffer>(stream.rdbuf())), original_(stream.rdbuf()) {
  stream_.rdbuf(buffer_.get());
  std::lock_guard lock(filtered_lock);
  filtered().emplace_back(&stream_, original_);
}

PrintableStream::~PrintableStream() {
  stream_.flush();
  buffer_->finish();
  stream_.rdbuf(original_);
  std::lock_guard lock(filtered_lock);
  auto& f = filtered();
  f.erase(std::remove_if(f.begin(), f.end(), [&](const auto& p) { return p.first == &stream_; }), f.end());
}

std::streambuf* unfiltered(std::ostream& stream) {
  std::lock_guard lock(filtered_lock);
  for (const auto& [s, buffer] : filtered())
    if (s == &stream) return buffer;
  return stream.rdbuf();
}

}  // namespace prismalux
