// Text forms of durations and booleans as the programs print and accept them.
//
// Durations: a sequence of decimal numbers, each with an optional fraction and a unit, with an
// optional sign in front ("300ms", "-1.5h", "2h45m", ".5s"). Units: "ns", "us", "µs" (U+00B5),
// "μs" (U+03BC), "ms", "s", "m", "h". A lone "0" (or "+0", "-0") is zero; every other number
// needs a unit. Exponents are not accepted ("1e3s" is refused).
//
// Booleans: exactly 1 t T TRUE true True and 0 f F FALSE false False.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"

namespace base {

// Parses a duration. Errors (kind kInvalidArgument):
//   time: invalid duration "x"                  (syntax, or outside the nanosecond range)
//   time: missing unit in duration "x"
//   time: unknown unit "u" in duration "x"
Result<Duration> ParseDuration(std::string_view s);

// The shortest text form: "0s", "1.5s", "800ms", "1µs", "1m30s", "2h0m0s", "-1.5s".
// Sub-second values use the largest of ns, µs, ms that keeps the integer part non-zero.
std::string FormatDuration(Duration d);

// Parses one of the twelve boolean spellings. Error (kind kInvalidArgument):
//   strconv.ParseBool: parsing "x": invalid syntax
Result<bool> ParseBool(std::string_view s);

// "true" or "false".
std::string FormatBool(bool b);

}  // namespace base
