// Numbers and names as text: how answers, options and files are read and
// how numbers are printed. Shared by the engine and the dialogue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace prismalux {

// "~" and "~/..." with the home folder ($HOME) in front; other names as they are.
std::string expand_home(const std::string& name);

// Blanks, tabs and line ends removed from both ends.
std::string_view trim(std::string_view s);

// Digits with an optional sign, blanks around allowed ("00", "+0", " 3 ").
// A value too large for long long saturates, so it still is "some number".
std::optional<long long> parse_whole(std::string_view s);

// A decimal number: optional sign, digits, decimal point, exponent, or
// nan/inf; blanks around allowed.
std::optional<double> parse_decimal(std::string_view s);

// Shortest text that reads back as v; whole values keep one decimal (2.0),
// very large or small ones use an exponent (1e+16, 1e-05).
std::string format_shortest(double v);

// v correctly rounded to `decimals` places, then printed shortest: 0.75, 87.0.
std::string format_rounded(double v, int decimals);

// "%.3e": 1.234e-02, 0.000e+00.
std::string format_e3(double v);

// `s` with every control character (below 0x20, and 0x7f) written as
// "\xNN": a text from a file never moves the cursor, clears the screen or
// starts a line of its own where it is printed.
std::string escape_controls(std::string_view s);

// An approximate range as typed: "3800-7500", "3800 - 7500", "3800..7500",
// "3800,7500" or "3800 7500"; the two ends in Å (positive, different).
std::optional<std::pair<double, double>> parse_range(std::string_view text);

}  // namespace prismalux
