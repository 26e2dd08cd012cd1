#pragma once

#include <mysql.h>

#include "outcome/outcome.hpp"

#include "probe/settings.hpp"

namespace vellorin {

// Sets every option a connection of the check uses: nonblocking calls, the
// Unix socket, the time limits, no reconnect, no TLS, no LOCAL INFILE, only
// the authentication methods probe/auth_methods.hpp allows, and the
// `program_name` attribute. Fails, naming the first option the library
// refuses.
Outcome<> applyConnectionOptions(MYSQL* mysql, const ConnectionSettings& settings);

// Once, at start-up, on a throwaway handle: succeeds when the library takes
// every option and can keep the authentication rule; otherwise fails with
// the line that says which and why, since every check would fail (or be
// unsafe).
Outcome<> connectionOptionsUsable();

}  // namespace vellorin
