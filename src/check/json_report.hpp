#pragma once

#include <string>
#include <vector>

#include "check/check_record.hpp"
#include "check/diagnosis.hpp"

namespace vellorin::check {

// One check as one JSON object on one line: verdict, summary, steps with
// times in milliseconds, the three values (null when absent) and the
// reasons. `time`, when not empty, is added as the check's wall-clock time.
std::string jsonReport(const CheckRecord& record, const std::vector<Finding>& findings,
                       const ConnectionSettings& settings, const std::string& time = {});

// A JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace vellorin::check
