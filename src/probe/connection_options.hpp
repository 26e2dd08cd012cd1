#pragma once

#include <mysql.h>

#include <optional>
#include <string>

#include "probe/settings.hpp"

namespace vellorin {

// Sets every option a connection of the check uses: nonblocking calls, the
// Unix socket, the time limits, no reconnect, no TLS, no LOCAL INFILE, only
// the authentication methods probe/auth_methods.hpp allows, and the
// `program_name` attribute. Returns false
// when the library refuses one.
bool applyConnectionOptions(MYSQL* mysql, const ConnectionSettings& settings);

// Once, at start-up, on a throwaway handle: nothing when the library takes
// every option and can keep the authentication rule; otherwise one line
// that says which and why, since every check would fail (or be unsafe).
std::optional<std::string> connectionOptionsRefusal();

}  // namespace vellorin
