#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "command/node_check.hpp"

namespace vellorin::command {

struct Finding;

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
std::string monitoringLine(ExitStatus status, std::string_view text, std::optional<Clock::duration> elapsed);

// `text` with '|' as '/' and every control character (CR and LF among
// them) as '?'; other bytes, UTF-8 too, as they are.
std::string oneLineText(std::string_view text);

// Every time the command prints: a decimal number of seconds or
// milliseconds, rounded once from the clock's own resolution to
// `decimals` places: "0.004" (seconds, 3), "0.8" (milliseconds, 1).
enum class DurationUnit { seconds, milliseconds };
std::string decimalDuration(Clock::duration duration, DurationUnit unit, int decimals);

// "2026-12-16 05:10:03": a moment in the local time zone, "?" when it
// has none.
std::string localTimeText(std::time_t moment);

// The first line's text: "Primary, Synced, ON" or the first finding's summary.
std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings);

// A value as shown: itself, or "absent" when no row named it.
std::string shownValue(const std::optional<std::string>& value);

// The three values as the first line shows them: "Primary, Synced, ON".
std::string valuesText(const NodeStateReading& state);

// "drained (since 2026-12-16 05:10:03)": the drain file's time, local.
std::string drainedText(const DrainFileLook& drain);

// "donor kept in: mariabackup, not desynced by hand", or why not.
std::string donorText(const DonorRecord& donor);

// What a liveness check saw of a state transfer: "in progress", "none in progress".
std::string transferText(const TransferLook& look);

// A liveness check's text for a live server: "alive: the server answered".
std::string aliveText(const CheckRecord& record);

// What the service answers for the verdict: "200 OK", "404 DRAIN", "503 FAIL".
std::string answerText(NodeVerdict verdict);

// The report for a person: the monitoring line, the settings, each step
// with its time, the three values, the verdict and, for a 503, the reasons.
void writeTextReport(std::ostream& out, const CheckRecord& record, const std::vector<Finding>& findings,
                     const EnvironmentSettings& taken);

// One check as one JSON object on one line: verdict, summary, steps with
// times in milliseconds, the three values (null when absent) and the
// reasons. `time`, when not empty, is added as the check's wall-clock time.
std::string jsonReport(const CheckRecord& record, const std::vector<Finding>& findings,
                       const ConnectionSettings& settings, const std::string& time = {});

// A JSON string literal, quotes included.
std::string jsonString(std::string_view text);

// The UNKNOWN answer when no check ran (a setting refused, the timeout),
// without its line feed: the monitoring line, or with `json` the object
// {"status":null,"healthy":false,"summary":...}.
std::string unknownAnswer(bool json, std::string_view text);

}  // namespace vellorin::command
