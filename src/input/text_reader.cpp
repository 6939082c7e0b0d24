#include "input/text_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "console/console.h"

namespace prismalux {
namespace {

constexpr std::string_view kNumberStart = "-+0123456789.#";
constexpr std::string_view kNumberChars = "-+0123456789.";
constexpr size_t kChunk = size_t{1} << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Hands out the lines of a byte stream without their line ends (LF, CR or
// CR LF), reading through one reused buffer. A source of nullptr means the
// whole text is already in `text`.
class LineReader {
 public:
  using Source = std::function<long(char*, size_t)>;  // bytes read, 0 at end, <0 error

  explicit LineReader(Source source) : source_(std::move(source)) {}
  explicit LineReader(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()), eof_(true) {}

  // False at the end of the input or on a read error (see error()).
  bool next(std::string_view& line) {
    for (;;) {
      const size_t avail = static_cast<size_t>(end_ - begin_);
      const char* lf = avail ? static_cast<const char*>(std::memchr(begin_, '\n', avail)) : nullptr;
      const size_t span = lf ? static_cast<size_t>(lf - begin_) : avail;
      const char* cr = span ? static_cast<const char*>(std::memchr(begin_, '\r', span)) : nullptr;
      if (cr && (cr + 1 < end_ || eof_)) {
        line = std::string_view(begin_, static_cast<size_t>(cr - begin_));
        begin_ = (cr + 1 < end_ && cr[1] == '\n') ? cr + 2 : cr + 1;
        return true;
      }
      if (lf && !cr) {
        line = std::string_view(begin_, span);
        begin_ = lf + 1;
        return true;
      }
      if (eof_) {
        if (avail == 0) return false;
        line = std::string_view(begin_, avail);
        begin_ = end_;
        return true;
      }
      if (!refill()) return false;
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool refill() {
    const size_t keep = static_cast<size_t>(end_ - begin_);
    if (buf_.size() < keep + kChunk) {
      std::vector<char> bigger(std::max(keep + kChunk, buf_.size() * 2));
      std::memcpy(bigger.data(), begin_, keep);
      buf_.swap(bigger);
    } else if (keep) {
      std::memmove(buf_.data(), begin_, keep);
    }
    begin_ = buf_.data();
    end_ = begin_ + keep;
    const long n = source_(buf_.data() + keep, buf_.size() - keep);
    if (n < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += n;
    return true;
  }

  Source source_;
  std::vector<char> buf_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  bool eof_ = false;
  std::string error_;
};

using MakeReader = std::function<LineReader()>;

std::string_view strip_comment(std::string_view line) {
  const auto hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

bool holds_data(std::string_view line) {
  for (char c : strip_comment(line))
    if (!is_blank(c)) return true;
  return false;
}

std::string shown(std::string_view field) {
  std::string s;
  for (char c : field.substr(0, 40)) s.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (field.size() > 40) s += "...";
  return s;
}

// First pass: how many lines, how many of them header, and the separator.
struct Layout {
  size_t lines = 0;
  size_t header = 0;
  std::string separator;
};

TextReadResult read_with(const MakeReader& make_reader) {
  TextReadResult result;
  Layout layout;
  {
    LineReader reader = make_reader();
    std::string_view line;
    bool in_header = true;
    std::string line21, last_data;
    while (reader.next(line)) {
      ++layout.lines;
      if (layout.lines == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      if (in_header) {
        const auto t = trim(line);
        // Blank lines and comment lines among the leading lines are passed
        // over with the text header lines: none of them holds data.
        if (t.empty() || t.front() == '#' || kNumberStart.find(t.front()) == std::string_view::npos)
          ++layout.header;
        else
          in_header = false;
      }
      if (layout.lines == 21) line21 = line;
      if (layout.lines <= 21 && !in_header && holds_data(line)) last_data = strip_comment(line);
    }
    if (!reader.error().empty()) {
      result.error = reader.error();
      return result;
    }
    layout.separator = detect_separator(layout.lines >= 21 ? line21 : last_data);
  }

  const std::string& sep = layout.separator;
  const bool blank_sep = trim(sep).empty();
  LineReader reader = make_reader();
  std::string_view line;
  size_t number = 0;
  while (number < layout.header && reader.next(line)) ++number;

  SpectrumTable& t = result.table;
  long fields = 0;   // per line, fixed by the first data line
  long offset = 0;   // column of the first field: 1 when the file holds intensities only
  size_t first_line = 0;
  Eigen::Index rows = 0;
  std::vector<double> row;
  while (reader.next(line)) {
    ++number;
    if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    std::string_view text = strip_comment(line);
    if (!holds_data(text)) continue;
    if (blank_sep) text = trim(text);
    row.clear();
    for (;;) {
      const size_t at = sep.size() == 1 ? text.find(sep.front()) : text.find(sep);
      const std::string_view field = text.substr(0, at);
      const auto v = parse_decimal(field);
      if (!v) {
        result.error = "line " + std::to_string(number) + ": \"" + shown(field) + "\" is not a number";
        result.table.resize(0, 0);
        return result;
      }
      row.push_back(*v);
      if (at == std::string_view::npos) break;
      text.remove_prefix(at + sep.size());
    }
    if (fields == 0) {
      fields = static_cast<long>(row.size());
      first_line = number;
      offset = fields == 1 ? 1 : 0;
      t.resize(static_cast<Eigen::Index>(layout.lines - number + 1), fields + offset);
    } else if (static_cast<long>(row.size()) != fields) {
      result.error = "line " + std::to_string(number) + ": " + std::to_string(row.size()) +
                     " values, but line " + std::to_string(first_line) + " has " + std::to_string(fields);
      result.table.resize(0, 0);
      return result;
    }
    for (long c = 0; c < fields; ++c) t(rows, c + offset) = row[static_cast<size_t>(c)];
    ++rows;
  }
  if (!reader.error().empty()) {
    result.error = reader.error();
    result.table.resize(0, 0);
    return result;
  }
  if (rows == 0) {
    result.error = "no lines with numbers";
    result.table.resize(0, 0);
    return result;
  }
  if (rows < t.rows()) t.conservativeResize(rows, Eigen::NoChange);

  if (rows == 1 && fields > 1) {
    // A single line of numbers is a spectrum written as one row: one sample
    // per field.
    SpectrumTable samples(fields, 2);
    samples.col(1) = t.row(0).transpose();
    t.swap(samples);
    offset = 1;
  }
  if (offset == 1 || (t.col(0).minCoeff() == 0 && t.col(0).maxCoeff() == 0 && !t.col(0).hasNaN()))
    t.col(0) = Eigen::VectorXd::LinSpaced(t.rows(), 0, static_cast<double>(t.rows() - 1));
  return result;
}

}  // namespace

std::string detect_separator(std::string_view line) {
  line = trim(line);
  std::string sep;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (kNumberChars.find(c) != std::string_view::npos) {
      if (!sep.empty()) break;
      continue;
    }
    // The exponent letter of a number such as 1.5e-3 belongs to the number.
    if (sep.empty() && (c == 'e' || c == 'E') && i > 0 && i + 1 < line.size() &&
        (std::isdigit(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '.') &&
        (std::isdigit(static_cast<unsigned char>(line[i + 1])) || line[i + 1] == '+' || line[i + 1] == '-'))
      continue;
    sep.push_back(c);
  }
  return sep.empty() ? " " : sep;
}

TextReadResult read_text_spectrum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TextReadResult r;
    r.error = std::strerror(errno);
    return r;
  }
  auto result = read_with([fd] {
    ::lseek(fd, 0, SEEK_SET);
    return LineReader([fd](char* buf, size_t n) -> long {
      for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
      }
    });
  });
  ::close(fd);
  return result;
}

TextReadResult parse_text_spectrum(std::string_view text) {
  return read_with([text] { return LineReader(text); });
}

}  // namespace prismalux
