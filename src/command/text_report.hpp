#pragma once

#include <ostream>
#include <vector>

#include "command/diagnosis.hpp"

namespace vellorin::command {

// The report for a person: the monitoring line, the settings, each step
// with its time, the values and, for a 503, the reasons.
void writeTextReport(std::ostream& out, const CheckRecord& record, const std::vector<Finding>& findings,
                     const EnvironmentSettings& taken);

}  // namespace vellorin::command
