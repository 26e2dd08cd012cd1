#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/node_check.hpp"
#include "exit/exit_status.hpp"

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

// What the record makes of the node, as the exit status tells it: in the
// pool; out on purpose (drained; or out on purpose or on the way back,
// Donor/Desynced, Joining, Joined in a Primary component; its server
// rejecting queries; read-only for a writer; its receive queue above the
// limit), a verdict that rests on values read whole; out for a fault; not
// judged when the database library refuses the connection's settings, as
// the service refuses to start.
NodeStanding standingOf(const CheckRecord& record);

// The first line's text: "Primary, Synced, ON" or the findings' summaries.
std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings);

// Looks at the socket path as this process sees it: missing, a directory on
// the way that this user may not search, not a socket, or a socket this
// user may not write to. Nothing when none of these holds.
std::optional<Finding> inspectSocketPath(const std::string& path);

// "vellorin (uid 998)": the user this process runs as.
std::string currentUser();

}  // namespace vellorin::command
