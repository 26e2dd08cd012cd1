#pragma once

#include "probe/galera_check.hpp"

namespace vellorin {

// Reads MYSQL_SOCKET, MYSQL_USER and MYSQL_PASSWORD once; a variable that is
// unset or empty leaves the default in place.
ConnectionSettings settingsFromEnvironment();

}  // namespace vellorin
