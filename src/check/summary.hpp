#pragma once

#include <string>
#include <vector>

#include "check/check_record.hpp"
#include "check/diagnosis.hpp"

namespace vellorin::check {

// The first line's text: "Primary, Synced, ON" or the first finding's summary.
std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings);

// A value as shown: itself, or "absent" when no row named it.
std::string shownValue(const std::optional<std::string>& value);

// "drained (since 2026-12-16 05:10:03)": the drain file's time, local.
std::string drainedText(const DrainFileLook& drain);

// "donor kept in: mariabackup, not desynced by hand", or why not.
std::string donorText(const DonorRecord& donor);

// What the service answers for the verdict: "200 OK", "404 DRAIN", "503 FAIL".
std::string answerText(NodeVerdict verdict);

// Milliseconds with one decimal: "0.8 ms".
std::string millisecondsText(Clock::duration duration);

}  // namespace vellorin::check
