#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "probe/galera_check.hpp"

namespace vellorin::check {

// Exit statuses as monitoring systems (and keepalived, Kubernetes) read
// them; exitUnhealthy is a failing --healthcheck, for Docker, which
// reserves 2 in a HEALTHCHECK.
enum ExitStatus : int { exitOk = 0, exitWarning = 1, exitCritical = 2, exitUnknown = 3 };
inline constexpr ExitStatus exitUnhealthy = exitWarning;

// A node in the pool is OK; one drained on purpose is a WARNING, not a page;
// every other way out is CRITICAL.
ExitStatus exitStatusOf(NodeVerdict verdict);

// The first line of every report, in the monitoring-plugin form:
// "GALERA OK - <text> | time=0.004s;;;0", without performance data when
// no check finished (no `elapsed`: bad usage, a refused setting, the
// timeout). The text may come from the environment, the arguments or the
// server: it is made one line without a '|' (see oneLineText), so that it
// can neither end the text early nor add performance data or a line.
std::string monitoringLine(ExitStatus status, std::string_view text,
                           std::optional<std::chrono::steady_clock::duration> elapsed);

// `text` with '|' as '/' and every control character (CR and LF among
// them) as '?'; other bytes, UTF-8 too, as they are.
std::string oneLineText(std::string_view text);

// Seconds with millisecond precision, as "0.004".
std::string secondsText(std::chrono::steady_clock::duration elapsed);

}  // namespace vellorin::check
