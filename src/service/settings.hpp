#pragma once

#include <string>
#include <variant>

#include "probe/galera_check.hpp"

namespace vellorin {

// Reads MYSQL_SOCKET, MYSQL_USER, MYSQL_PASSWORD, VELLORIN_DRAIN_FILE and
// VELLORIN_AVAILABLE_WHEN_DONOR once; a variable that is unset or empty
// leaves the default in place. A value that cannot be taken gives the line
// that says why, instead of settings: guessing would judge nodes otherwise
// than the operator meant.
std::variant<ConnectionSettings, std::string> settingsFromEnvironment();

}  // namespace vellorin
