// The same two-connection check as the service's, made by plain blocking
// Connector/C calls from many threads: what the server itself answers under
// a given concurrency, with no vellorin in between.
#pragma once

#include <chrono>
#include <string>

namespace vellorin::testing {

struct PlainCheckReport {
  long checks = 0;           // checks that got the status rows
  long healthy = 0;          // all three variables there, with the healthy values
  long stateMissing = 0;     // wsrep_local_state_comment left out of the rows
  long otherUnhealthy = 0;   // any other reason the service would answer 503
  long failures = 0;         // a login, ping or query that failed
  std::string firstFailure;  // its error text
};

// `clients` threads check over and over for `duration`.
PlainCheckReport runPlainChecks(const std::string& socketPath, int clients, std::chrono::milliseconds duration);

}  // namespace vellorin::testing
