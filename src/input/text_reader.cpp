#include "base/parallel.h"
#include "input/text_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "base/text.h"

namespace prismalux {
namespace {

constexpr std::string_view kNumberStart = "-+0123456789.#";
constexpr std::string_view kNumberChars = "-+0123456789.";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kChunk = size_t{1} << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Reads up to n bytes at an offset: bytes read, 0 at the end, < 0 on error.
using ReadAt = std::function<long(char*, size_t, size_t)>;

// Hands out the lines of bytes [from, until) of a source without their line
// ends (LF, CR or CR LF), reading through one reused buffer. Text already in
// memory is read in place.
class LineReader {
 public:
  LineReader(const ReadAt& source, size_t from, size_t until) : source_(&source), next_read_(from), until_(until) {
    consumed_ = from;
  }
  LineReader(std::string_view text, size_t from, size_t until)
      : base_(text.data()), begin_(text.data() + from), end_(text.data() + until), eof_(true) {}

  // False at the end of the range or on a read error (see error()).
  bool next(std::string_view& line) {
    for (;;) {
      // The next LF and CR are remembered: a file of CR line ends has no LF,
      // and looking for one again at every line would read the buffer over
      // and over.
      const char* lf = find_from(lf_at_, '\n');
      const char* cr = lf_only_ ? nullptr : find_from(cr_at_, '\r');
      if (cr && lf && lf < cr) cr = nullptr;
      if (cr && (cr + 1 < end_ || eof_)) {
        line = std::string_view(begin_, static_cast<size_t>(cr - begin_));
        advance((cr + 1 < end_ && cr[1] == '\n') ? cr + 2 : cr + 1);
        return true;
      }
      if (lf && !cr) {
        line = std::string_view(begin_, static_cast<size_t>(lf - begin_));
        advance(lf + 1);
        return true;
      }
      if (eof_) {
        if (begin_ == end_) return false;
        line = std::string_view(begin_, static_cast<size_t>(end_ - begin_));
        advance(end_);
        return true;
      }
      if (!refill()) return false;
    }
  }

  // Offset in the source of the next line.
  size_t position() const { return base_ ? static_cast<size_t>(begin_ - base_) : consumed_; }
  // Lines end at LF alone: CR is an ordinary character (the caller knows
  // the range holds none).
  void lf_only() { lf_only_ = true; }
  const std::string& error() const { return error_; }

 private:
  void advance(const char* to) {
    consumed_ += static_cast<size_t>(to - begin_);
    begin_ = to;
  }

  // The first `c` at or after begin_, through a remembered earlier answer
  // (`at`: the position found, end_ when there is none, nullptr when unknown).
  const char* find_from(const char*& at, char c) {
    if (!at || (at < begin_ && at != end_)) {
      const void* hit = begin_ < end_ ? std::memchr(begin_, c, static_cast<size_t>(end_ - begin_)) : nullptr;
      at = hit ? static_cast<const char*>(hit) : end_;
    }
    return at == end_ ? nullptr : at;
  }

  bool refill() {
    const size_t keep = static_cast<size_t>(end_ - begin_);
    // The unfinished line moves to the front; the buffer grows only for a
    // line longer than half of it.
    // A small file gets a buffer of its own size, not a whole chunk.
    const size_t size = std::max({std::min(kChunk, until_ - next_read_ + keep + 1), 2 * keep, size_t{64}});
    if (buf_.size() < size) {
      std::vector<char> bigger(size);
      if (keep) std::memcpy(bigger.data(), begin_, keep);
      buf_.swap(bigger);
    } else if (keep) {
      std::memmove(buf_.data(), begin_, keep);
    }
    begin_ = buf_.data();
    end_ = begin_ + keep;
    lf_at_ = cr_at_ = nullptr;
    const size_t want = std::min(buf_.size() - keep, until_ - next_read_);
    const long n = want ? (*source_)(buf_.data() + keep, want, next_read_) : 0;
    if (n < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    if (n == 0) eof_ = true;
    next_read_ += static_cast<size_t>(n);
    end_ += n;
    return true;
  }

  const ReadAt* source_ = nullptr;
  const char* base_ = nullptr;  // text in memory
  std::vector<char> buf_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* lf_at_ = nullptr;  // see find_from
  const char* cr_at_ = nullptr;
  size_t next_read_ = 0, until_ = 0, consumed_ = 0;
  bool eof_ = false, lf_only_ = false;
  std::string error_;
};

// Where the text lives: a file read with pread, or memory.
struct Source {
  ReadAt read_at;          // empty for memory
  std::string_view text;   // memory
  size_t size = 0;

  LineReader lines(size_t from, size_t until) const {
    return read_at ? LineReader(read_at, from, until) : LineReader(text, from, until);
  }
};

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

// How the data lines are written: the separator, and the number of values a
// line holds.
struct Format {
  std::string sep;
  bool blank_sep = false;
  long fields = 0;
  // Fixed-width columns ("%8.3f%8.3f", where numbers may touch): where each
  // field but the last ends. Empty: fields are split at the separator.
  std::vector<size_t> cuts;
};

enum class LineKind { Skip, Row, Error };

// One line by the full rules: comments dropped, empty lines skipped, split
// at the separator, every field a number. On error `bad` is the field.
LineKind parse_line(std::string_view line, const Format& f, std::vector<double>& row, std::string_view& bad) {
  std::string_view text = strip_comment(line);
  if (!holds_data(text)) return LineKind::Skip;
  if (!f.cuts.empty()) {
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    row.clear();
    size_t from = 0;
    for (size_t k = 0; k <= f.cuts.size(); ++k) {
      const size_t to = k < f.cuts.size() ? f.cuts[k] : text.size();
      const std::string_view field = from < text.size() ? text.substr(from, to > from ? to - from : 0) : std::string_view();
      const auto v = parse_decimal(field);
      if (!v) {
        bad = field;
        return LineKind::Error;
      }
      row.push_back(*v);
      from = to;
    }
    return LineKind::Row;
  }
  if (f.blank_sep) text = trim(text);
  row.clear();
  for (;;) {
    // A separator of blanks and tabs stands for any run of them, so that
    // aligned columns with gaps of varying width read.
    const size_t at = f.blank_sep ? text.find_first_of(" \t")
                      : f.sep.size() == 1 ? text.find(f.sep.front())
                                          : text.find(f.sep);
    const std::string_view field = text.substr(0, at);
    const auto v = parse_decimal(field);
    if (!v) {
      bad = field;
      return LineKind::Error;
    }
    row.push_back(*v);
    if (at == std::string_view::npos) return LineKind::Row;
    if (f.blank_sep) {
      const size_t next = text.find_first_not_of(" \t", at);
      text.remove_prefix(next == std::string_view::npos ? text.size() : next);
    } else {
      text.remove_prefix(at + f.sep.size());
    }
  }
}

// The common line, numbers joined by the separator and nothing else, read
// straight into the table (`out[c * stride]` for field c). False for any
// other line, which then goes through parse_line.
bool parse_plain_line(std::string_view line, const Format& f, double* out, size_t stride) {
  if (!f.cuts.empty()) return false;
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* const sep = f.sep.data();
  const size_t n = f.sep.size();
  if (f.blank_sep)
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  for (long c = 0;; ++c) {
    if (p < end && *p == '+') {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) return false;
    }
    double v;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || c >= f.fields) return false;
    out[static_cast<size_t>(c) * stride] = v;
    p = r.ptr;
    if (p == end) return c + 1 == f.fields;
    if (f.blank_sep) {
      if (*p != ' ' && *p != '\t') return false;
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      if (p == end) return false;  // blanks at the end: the full rules
      continue;
    }
    if (static_cast<size_t>(end - p) <= n || std::memcmp(p, sep, n) != 0 || is_blank(p[n])) return false;
    p += n;
  }
}

// A word that reads as a number although it does not start like one: nan,
// inf or infinity in any letter case, not followed by a letter or a digit.
// Its length, or 0.
size_t number_word(std::string_view s) {
  for (std::string_view w : {"infinity", "inf", "nan"}) {
    if (s.size() < w.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(s[i])) == w[i];
    if (same && (s.size() == w.size() || !std::isalnum(static_cast<unsigned char>(s[w.size()])))) return w.size();
  }
  return 0;
}

// A leading line that holds no data: blank, a comment, or text (a first
// character that cannot start a number, and no nan or inf in front).
bool is_header_line(std::string_view line) {
  const auto t = trim(line);
  if (t.empty() || t.front() == '#') return true;
  return kNumberStart.find(t.front()) == std::string_view::npos && number_word(t) == 0;
}

// The lines in front of the data, and the line the separator is taken from.
struct Leading {
  size_t header = 0;           // lines before the first data line
  size_t data_start = 0;       // byte offset of the first data line
  std::string first_data;      // the first data line
  std::string separator_line;  // see find_leading
  size_t separator_number = 0;  // its line number (1-based)
};

// Line 21 gives the separator when it holds data; otherwise the first data
// line after it, and when there is none, the last data line before it (so
// also in a file of fewer than 21 lines).
std::string find_leading(const Source& src, Leading& out) {
  LineReader reader = src.lines(0, src.size);
  std::string_view line;
  bool in_header = true;
  size_t lines = 0, before = 0, last_number = 0;
  std::string last_data;
  while ((before = reader.position(), reader.next(line))) {
    ++lines;
    const bool bom = lines == 1 && line.substr(0, 3) == kBom;
    if (bom) line.remove_prefix(3);
    if (in_header) {
      // Blank lines and comment lines among the leading lines are passed
      // over with the text header lines: none of them holds data.
      if (is_header_line(line)) {
        ++out.header;
      } else {
        in_header = false;
        // A byte order mark in front of a first line of data is not part of it.
        out.data_start = bom ? 3 : before;
        out.first_data = line;
      }
    }
    const bool data = !in_header && !is_header_line(line);
    if (data && lines == 21) {
      out.separator_line = line;
      out.separator_number = lines;
      return {};
    }
    if (data && lines > 21) {
      out.separator_line = strip_comment(line);
      out.separator_number = lines;
      return {};
    }
    if (data) last_data = strip_comment(line), last_number = lines;
  }
  if (!reader.error().empty()) return reader.error();
  if (in_header) return "no lines with numbers";
  out.separator_line = last_data;
  out.separator_number = last_number;
  return {};
}

struct Part {
  size_t from = 0, until = 0;  // bytes
  size_t first_line = 0;       // index of its first line among the data lines
  size_t lines = 0;            // lines in the part: room for as many rows
  size_t rows = 0;             // rows produced
  size_t error_line = 0;       // 1-based file line of the first fault, 0 if none
  std::string error;
};

// Splits bytes [from, src.size) into up to `threads` parts that begin and
// end at line ends, and counts their lines. A line ends at LF, at CR LF, or
// at a CR not followed by LF. False when the file could not be read.
bool count_lines(const Source& src, size_t from, int threads, std::vector<Part>& parts, bool& lf_only) {
  const size_t bytes = src.size - from;
  const auto byte_at = [&](size_t at) -> int {
    if (at >= src.size) return -1;
    if (!src.read_at) return static_cast<unsigned char>(src.text[at]);
    char c = 0;
    return src.read_at(&c, 1, at) == 1 ? static_cast<unsigned char>(c) : -1;
  };
  for (;;) {
    parts.assign(static_cast<size_t>(threads), Part{});
    for (int k = 0; k < threads; ++k) {
      parts[static_cast<size_t>(k)].from = from + bytes * static_cast<size_t>(k) / static_cast<size_t>(threads);
      parts[static_cast<size_t>(k)].until = from + bytes * static_cast<size_t>(k + 1) / static_cast<size_t>(threads);
    }
    std::vector<size_t> ends(parts.size()), first_end(parts.size(), SIZE_MAX);
    std::vector<char> has_cr(parts.size()), failed(parts.size());
    const auto count = [&](size_t k) {
      // Counted in locals: the threads' results lie side by side in memory.
      size_t n_ends = 0, first = SIZE_MAX;
      bool cr = false;
      const auto scan = [&](const char* p, size_t len, size_t at) {
        const char* q = static_cast<const char*>(std::memchr(p, '\n', len));
        if (q) first = std::min(first, at + static_cast<size_t>(q - p));
        for (; q; q = static_cast<const char*>(std::memchr(q + 1, '\n', len - static_cast<size_t>(q + 1 - p))))
          ++n_ends;
        for (q = p; (q = static_cast<const char*>(std::memchr(q, '\r', len - static_cast<size_t>(q - p)))); ++q) {
          cr = true;
          const size_t pos = at + static_cast<size_t>(q - p);
          if ((q + 1 < p + len ? static_cast<unsigned char>(q[1]) : byte_at(pos + 1)) == '\n') continue;
          first = std::min(first, pos);
          ++n_ends;
        }
      };
      std::vector<char> buf(src.read_at ? std::min(kChunk, parts[k].until - parts[k].from) : 0);
      for (size_t at = parts[k].from; at < parts[k].until;) {
        size_t len = std::min(kChunk, parts[k].until - at);
        const char* p = src.read_at ? nullptr : src.text.data() + at;
        if (src.read_at) {
          const long n = src.read_at(buf.data(), len, at);
          if (n <= 0) {
            failed[k] = 1;
            return;
          }
          p = buf.data();
          len = static_cast<size_t>(n);
        }
        scan(p, len, at);
        at += len;
      }
      ends[k] = n_ends;
      first_end[k] = first;
      has_cr[k] = cr;
    };
    run_parts(parts.size(), count);
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    lf_only = std::find(has_cr.begin(), has_cr.end(), 1) == has_cr.end();
    const bool splittable =
        std::all_of(first_end.begin() + 1, first_end.end(), [](size_t n) { return n != SIZE_MAX; });
    if (threads > 1 && !splittable) {
      threads = 1;  // lines too long to share out
      continue;
    }
    size_t before = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) {
        parts[k].from = first_end[k] + 1;
        parts[k - 1].until = parts[k].from;
        parts[k].first_line = before + 1;
        parts[k - 1].lines = parts[k].first_line - parts[k - 1].first_line;
      }
      before += ends[k];
    }
    const int last = bytes ? byte_at(src.size - 1) : '\n';
    const bool unterminated = last != '\n' && last != '\r';
    parts.back().lines = before + (unterminated ? 1 : 0) - parts.back().first_line;
    return true;
  }
}

// Reads the lines of `part` into rows of `t` from row part.first_line on;
// without a table, only checks them and counts their rows.
void parse_lines(const Source& src, const Format& f, bool lf_only, size_t line_offset, SpectrumTable* t, long col0,
                 Part& part) {
  LineReader reader = src.lines(part.from, part.until);
  if (lf_only) reader.lf_only();
  std::vector<double> row, scratch(static_cast<size_t>(f.fields));
  std::string_view line, bad;
  const size_t stride = t ? static_cast<size_t>(t->rows()) : 0;
  size_t index = 0;
  while (reader.next(line)) {
    ++index;
    const bool room = t && part.rows < part.lines;
    double* out =
        room ? t->data() + static_cast<size_t>(col0) * stride + part.first_line + part.rows : scratch.data();
    const size_t step = room ? stride : 1;
    const size_t number = line_offset + part.first_line + index;
    bool is_row = parse_plain_line(line, f, out, step);
    if (!is_row) {
      switch (parse_line(line, f, row, bad)) {
        case LineKind::Skip:
          continue;
        case LineKind::Error:
          part.error_line = number;
          part.error = "line " + std::to_string(number) + ": \"" + shown(bad) + "\" is not a number";
          return;
        case LineKind::Row:
          if (static_cast<long>(row.size()) != f.fields) {
            part.error_line = number;
            part.error = "line " + std::to_string(number) + ": " + std::to_string(row.size()) +
                         " values, but line " + std::to_string(line_offset + 1) + " has " +
                         std::to_string(f.fields);
            return;
          }
          for (size_t c = 0; c < row.size(); ++c) out[c * step] = row[c];
          is_row = true;
      }
    }
    if (t && !room) {
      // The count of lines and the lines read disagree (the file changed
      // while it was read).
      part.error_line = number;
      part.error = "the file changed while it was read";
      return;
    }
    ++part.rows;
  }
  if (!reader.error().empty()) {
    part.error_line = SIZE_MAX;
    part.error = reader.error();
  }
}

// parse_lines on a copy: the parts read side by side lie next to each other
// in memory, and a row count written there at every line would be shared.
void parse_part(const Source& src, const Format& f, bool lf_only, size_t line_offset, SpectrumTable* t, long col0,
                Part& part) {
  Part local = part;
  parse_lines(src, f, lf_only, line_offset, t, col0, local);
  part = std::move(local);
}

// The first fault of the parts, or none.
const Part* first_fault(const std::vector<Part>& parts) {
  const Part* first = nullptr;
  for (const auto& p : parts)
    if (p.error_line && (!first || p.error_line < first->error_line)) first = &p;
  return first;
}

// Reads the data lines into one table, counted first and then parsed in
// parts side by side.
std::string parse_rows(const Source& src, const Leading& lead, const Format& f, const TextReadOptions& options,
                       SpectrumTable& t) {
  const size_t bytes = src.size - lead.data_start;
  const int threads = bytes >= options.parallel_from ? std::max(1, options.threads) : 1;
  std::vector<Part> parts;
  bool lf_only = true;
  if (!count_lines(src, lead.data_start, threads, parts, lf_only)) return "the file could not be read";
  size_t total = 0;
  for (const auto& p : parts) total += p.lines;

  // Every row of `fields` numbers takes at least 2 * fields bytes. A table
  // that the file cannot fill (a first line much wider than the rest) is not
  // made: the lines are checked and counted one by one first.
  const size_t fields = static_cast<size_t>(f.fields);
  if (total > (bytes + fields) / fields) {
    Part all;
    all.from = lead.data_start;
    all.until = src.size;
    all.lines = SIZE_MAX;
    parse_part(src, f, lf_only, lead.header, nullptr, 0, all);
    if (all.error_line) return all.error;
    all.lines = all.rows;
    all.rows = 0;
    parts.assign(1, all);
    total = all.lines;
  }

  const long col0 = f.fields == 1 ? 1 : 0;  // intensities only: pixel numbers go in front
  try {
    t = new_table(static_cast<Eigen::Index>(total), f.fields + col0);
  } catch (const std::bad_alloc&) {
    return "not enough memory for " + std::to_string(total) + " rows of " + std::to_string(f.fields + col0) +
           " values";
  }
  run_parts(parts.size(), [&](size_t k) { parse_part(src, f, lf_only, lead.header, &t, col0, parts[k]); });
  if (const Part* fault = first_fault(parts)) return fault->error;

  // Close the gaps that skipped lines (comments, blank lines) left.
  size_t rows = parts[0].rows;
  for (size_t k = 1; k < parts.size(); ++k) {
    if (rows != parts[k].first_line)
      for (Eigen::Index c = 0; c < t.cols(); ++c)
        std::memmove(t.col(c).data() + rows, t.col(c).data() + parts[k].first_line, parts[k].rows * sizeof(double));
    rows += parts[k].rows;
  }
  if (rows == 0) return "no lines with numbers";
  if (static_cast<Eigen::Index>(rows) < t.rows()) t.conservativeResize(static_cast<Eigen::Index>(rows), Eigen::NoChange);
  return {};
}

// Fixed-width columns ("%8.3f%10.5f", whose numbers touch where they fill
// their field): the edges of the right-aligned fields of a line whose
// fields are separated, `line`, which holds `fields` of them. Empty when it
// does not.
std::vector<size_t> field_edges(std::string_view line, long fields) {
  line = strip_comment(line);
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] == '\r') break;
    while (i < line.size() && !is_blank(line[i]) && line[i] != '\r') ++i;
    ends.push_back(i);
  }
  if (static_cast<long>(ends.size()) != fields || ends.size() < 2) return {};
  ends.pop_back();  // the last field runs to the end of the line
  return ends;
}

TextReadResult read_source(const Source& src, const TextReadOptions& options) {
  TextReadResult result;
  const auto fail = [&](std::string message) {
    result.error = std::move(message);
    result.table.resize(0, 0);
    return result;
  };

  Leading lead;
  if (auto error = find_leading(src, lead); !error.empty()) return fail(error);
  Format f;
  f.sep = detect_separator(lead.separator_line);
  f.blank_sep = trim(f.sep).empty();
  {
    std::vector<double> row;
    std::string_view bad;
    // The first data line holds data and fixes the number of values.
    if (parse_line(lead.first_data, f, row, bad) == LineKind::Error) {
      // A separator taken from a line after 21: say which line set it.
      std::string from;
      if (lead.separator_number > 21)
        from = " (the columns are split at \"" + f.sep + "\" as in line " + std::to_string(lead.separator_number) + ")";
      return fail("line " + std::to_string(lead.header + 1) + ": \"" + shown(bad) + "\" is not a number" + from);
    }
    f.fields = static_cast<long>(row.size());
  }
  SpectrumTable& t = result.table;
  if (auto error = parse_rows(src, lead, f, options, t); !error.empty()) {
    // Columns of fixed width whose numbers touch where they fill their
    // field: read at the field edges of the first data line, when that
    // gives its values and reads every line; else the line is reported.
    Format fixed = f;
    if (f.blank_sep) fixed.cuts = field_edges(lead.first_data, f.fields);
    std::vector<double> first, again;
    std::string_view bad;
    if (fixed.cuts.empty() || parse_line(lead.first_data, fixed, again, bad) != LineKind::Row ||
        parse_line(lead.first_data, f, first, bad) != LineKind::Row || again != first)
      return fail(error);
    if (!parse_rows(src, lead, fixed, options, t).empty()) return fail(error);
  }

  const long col0 = f.fields == 1 ? 1 : 0;
  bool pixels = col0 == 1;
  if (t.rows() == 1 && f.fields > 1) {
    // A single line of numbers is a spectrum written as one row: one sample
    // per field.
    SpectrumTable samples(f.fields, 2);
    samples.col(1) = t.row(0).transpose();
    t.swap(samples);
    pixels = true;
  }
  if (pixels || (t.col(0).minCoeff() == 0 && t.col(0).maxCoeff() == 0 && !t.col(0).hasNaN()))
    t.col(0) = Eigen::VectorXd::LinSpaced(t.rows(), 0, static_cast<double>(t.rows() - 1));
  return result;
}

}  // namespace

std::string detect_separator(std::string_view line) {
  line = trim(line);
  std::string sep;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // nan and inf are numbers too.
    const bool word_start = i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1]));
    const size_t word = word_start ? number_word(line.substr(i)) : 0;
    if (word || kNumberChars.find(c) != std::string_view::npos) {
      if (!sep.empty()) break;
      i += word ? word - 1 : 0;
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

TextReadResult read_text_spectrum(const std::string& path, const TextReadOptions& options) {
  TextReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    r.error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return r;
  }
  Source src;
  src.size = static_cast<size_t>(st.st_size);
  src.read_at = [fd](char* buf, size_t n, size_t offset) -> long {
    for (;;) {
      const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
      if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
  };
  r = read_source(src, options);
  ::close(fd);
  return r;
}

TextReadResult parse_text_spectrum(std::string_view text, const TextReadOptions& options) {
  Source src;
  src.text = text;
  src.size = text.size();
  return read_source(src, options);
}

}  // namespace prismalux
