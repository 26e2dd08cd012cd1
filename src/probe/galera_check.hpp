#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "probe/purpose.hpp"
#include "probe/settings.hpp"

namespace vellorin {

// Holds the outcome of one check, ready to be sent as an HTTP response.
struct CheckResult {
  int status;
  std::string_view body;  // refers to a literal, never to check state

  static constexpr CheckResult healthy() { return {200, "OK\n"}; }
  static constexpr CheckResult failed() { return {503, "FAIL\n"}; }
  static constexpr CheckResult drained() { return {404, "DRAIN\n"}; }
  friend constexpr bool operator==(const CheckResult&, const CheckResult&) = default;
};

// What one check concluded, before it becomes an answer.
enum class NodeVerdict { inService, drained, outOfService };

constexpr CheckResult resultOf(NodeVerdict verdict) {
  switch (verdict) {
    case NodeVerdict::inService:
      return CheckResult::healthy();
    case NodeVerdict::drained:
      return CheckResult::drained();
    case NodeVerdict::outOfService:
      break;
  }
  return CheckResult::failed();
}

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
