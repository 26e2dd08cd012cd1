#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace vellorin::command {

using Clock = std::chrono::steady_clock;

// `text` with '|' as '/' and every control character (CR and LF among
// them) as '?'; other bytes, UTF-8 too, as they are: a value from the
// environment, the arguments or the server can then neither end a
// monitoring line's text early nor add performance data or a line.
std::string oneLineText(std::string_view text);

// Every time the command prints: a decimal number of seconds or
// milliseconds, rounded once from the clock's own resolution to
// `decimals` places: "0.004" (seconds, 3), "0.8" (milliseconds, 1).
enum class DurationUnit { seconds, milliseconds };
std::string decimalDuration(Clock::duration duration, DurationUnit unit, int decimals);

// "2026-12-16 05:10:03": a moment in the local time zone, "?" when it
// has none.
std::string localTimeText(std::time_t moment);

}  // namespace vellorin::command
