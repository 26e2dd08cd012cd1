#pragma once

#include <boost/asio/awaitable.hpp>

#include "probe/purpose.hpp"
#include "probe/settings.hpp"
#include "probe/verdict.hpp"

namespace vellorin {

// Initialises the database library (Connector/C) and loads the
// authentication methods a login may use; call it once at start-up, before
// any check.
void initialiseDatabaseLibrary();

// Runs one complete check with two fresh connections: a login and ping, then
// the status query (and, for a donor an operator keeps in, its variables;
// the server's switches when the answer depends on them); for a liveness
// check, one connection. Every failure becomes CheckResult::failed();
// nothing escapes. Returns only after every connection it opened is closed.
boost::asio::awaitable<CheckResult> checkGaleraOnce(const ConnectionSettings& settings,
                                                    Purpose purpose = Purpose::ready);

}  // namespace vellorin
