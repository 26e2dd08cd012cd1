#pragma once

#include <mysql.h>

#include "probe/connection_options.hpp"

namespace bench {

// The service's own connection options with its default time limits, so the
// library and the server do the same work for the floor as for the service.
inline bool applyFloorOptions(MYSQL* mysql) { return vellorin::applyConnectionOptions(mysql, vellorin::ConnectionSettings{}); }

}  // namespace bench
