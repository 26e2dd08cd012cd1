#pragma once

#include <optional>
#include <string>

#include "check/diagnosis.hpp"

namespace vellorin::check {

// Looks at the socket path as this process sees it: missing, a directory on
// the way that this user may not search, not a socket, or a socket this
// user may not write to. Nothing when none of these holds.
std::optional<Finding> inspectSocketPath(const std::string& path);

// "vellorin (uid 998)": the user this process runs as.
std::string currentUser();

}  // namespace vellorin::check
