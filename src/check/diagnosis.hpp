#pragma once

#include <string>
#include <vector>

#include "check/check_record.hpp"
#include "check/monitoring_line.hpp"

namespace vellorin::check {

// Why the service would answer 503, in an operator's words.
struct Finding {
  std::string summary;  // for the first line: "local state Donor/Desynced"
  std::string reason;   // what it means
  std::string remedy;   // what to do; may be empty
};

// Nothing when the node may take traffic; otherwise the first failure (a
// step that failed) or every value that keeps the node out of the pool.
std::vector<Finding> diagnose(const CheckRecord& record, const ConnectionSettings& settings);

// The check's exit status: OK in the pool; WARNING drained, or out on
// purpose or on the way back (Donor/Desynced, Joining, Joined in a Primary
// component); CRITICAL for every fault; UNKNOWN when the database library
// refuses the connection's settings, as the service refuses to start.
ExitStatus exitStatusOf(const CheckRecord& record);

}  // namespace vellorin::check
