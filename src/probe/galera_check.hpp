#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vellorin {

// Says how the probe reaches the local database server, and what an operator
// switched on beyond the plain verdict. It is built once at start-up and
// never changed, so every check reads it concurrently without a lock. Every
// connection uses the Unix-domain socket and has no default database, no
// TLS, no compression, no option files and no automatic reconnect.
struct ConnectionSettings {
  static constexpr std::string_view defaultSocketPath = "/var/lib/mysql/mysql.sock";
  static constexpr std::string_view defaultUser = "root";

  std::string socketPath{defaultSocketPath};  // used verbatim
  std::string user{defaultUser};
  std::string password;  // never logged or shown
  std::chrono::seconds connectTimeout{1};
  std::chrono::seconds readTimeout{1};   // for each read
  std::chrono::seconds writeTimeout{1};  // for each write
  // Off until set, and free while off: no file is looked at, nothing more is read.
  std::string drainFile;            // while a file is there, a healthy node is answered 404
  bool availableWhenDonor = false;  // a donor whose transfer leaves it writable stays in
};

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
// the status query (and, for a donor an operator keeps in, its variables).
// Every failure becomes CheckResult::failed(); nothing escapes. Returns only after every connection it opened is closed.
boost::asio::awaitable<CheckResult> checkGaleraOnce(const ConnectionSettings& settings);

}  // namespace vellorin
