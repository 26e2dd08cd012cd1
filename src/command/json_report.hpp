#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command/diagnosis.hpp"

namespace vellorin::command {

// One check as one JSON object on one line: verdict, summary, steps with
// times in milliseconds, the values (null when absent) and the reasons.
// `time`, when not empty, is added as the check's wall-clock time.
std::string jsonReport(const CheckRecord& record, const std::vector<Finding>& findings,
                       const ConnectionSettings& settings, const std::string& time = {});

// The object when no check ran (a setting refused, the timeout):
// {"status":null,"healthy":false,"summary":...}.
std::string unjudgedJson(std::string_view summary);

// A JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace vellorin::command
