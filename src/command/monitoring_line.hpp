#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command/formatting.hpp"
#include "exit/exit_status.hpp"

namespace vellorin::command {

// The first line of every report, in the monitoring-plugin form:
// "GALERA OK - <text> | time=0.004s;;;0", without performance data when
// no check finished (no `elapsed`: bad usage, a refused setting, the
// timeout). The text is made one line without a '|' (oneLineText).
std::string monitoringLine(ExitStatus status, std::string_view text, std::optional<Clock::duration> elapsed);

}  // namespace vellorin::command
