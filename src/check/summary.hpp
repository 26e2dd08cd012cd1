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

// Milliseconds with one decimal: "0.8 ms".
std::string millisecondsText(Clock::duration duration);

}  // namespace vellorin::check
