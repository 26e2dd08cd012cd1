#pragma once

#include <mysql.h>

#include "probe/galera_check.hpp"

namespace vellorin {

// Sets every option a connection of the check uses: nonblocking calls, the
// Unix socket, the time limits, no reconnect, no TLS, no LOCAL INFILE, only
// authentication methods that keep the password off the wire, and the
// `program_name` attribute. Returns false when the library refuses one.
bool applyConnectionOptions(MYSQL* mysql, const ConnectionSettings& settings);

}  // namespace vellorin
