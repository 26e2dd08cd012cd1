#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/node_check.hpp"
#include "command/report.hpp"

namespace vellorin::command {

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

// Looks at the socket path as this process sees it: missing, a directory on
// the way that this user may not search, not a socket, or a socket this
// user may not write to. Nothing when none of these holds.
std::optional<Finding> inspectSocketPath(const std::string& path);

// "vellorin (uid 998)": the user this process runs as.
std::string currentUser();

}  // namespace vellorin::command
