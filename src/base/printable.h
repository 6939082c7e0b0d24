// Text that reaches a terminal safely: control characters and bytes that
// are no UTF-8 shown as \xHH, so that a name or a header value read from a
// file cannot move the cursor, retitle the window or clear the screen.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace prismalux {

// `text` with every C0 control but line feed, carriage return and tab, DEL,
// every C1 control (U+0080 to U+009F) and every byte that is not part of
// valid UTF-8 written as "\xHH" (each byte); printable UTF-8 (Å, ü) as it is.
std::string printable(std::string_view text);

// Makes everything written to `stream` from now on pass through printable()
// (a multi-byte character split between two writes is kept whole) until
// the returned guard is destroyed, which flushes and puts the stream back.
class PrintableStream {
 public:
  explicit PrintableStream(std::ostream& stream);
  ~PrintableStream();
  PrintableStream(const PrintableStream&) = delete;
  PrintableStream& operator=(const PrintableStream&) = delete;

 private:
  class Buffer;
  std::ostream& stream_;
  std::unique_ptr<Buffer> buffer_;
  std::streambuf* original_;
};

// The buffer beneath a PrintableStream on `stream` (the stream's own when
// none): for the program's own control sequences (a progress bar's return
// and erase-line), written after the filtered stream is flushed.
std::streambuf* unfiltered(std::ostream& stream);

}  // namespace prismalux
