#pragma once

#include <ostream>

#include "check/check_record.hpp"
#include "check/diagnosis.hpp"

namespace vellorin::check {

// The report for a person: the monitoring line, the settings, each step
// with its time, the three values, the verdict and, for a 503, the reasons.
void writeTextReport(std::ostream& out, const CheckRecord& record, const std::vector<Finding>& findings,
                     const EnvironmentSettings& taken);

}  // namespace vellorin::check
