#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vellorin {

// Says how the probe reaches the local database server. It is built once at
// start-up and never changed, so every check reads it concurrently without a
// lock. Every connection uses the Unix-domain socket and has no default
// database, no TLS, no compression, no option files and no automatic
// reconnect.
struct ConnectionSettings {
  static constexpr std::string_view defaultSocketPath = "/var/lib/mysql/mysql.sock";
  static constexpr std::string_view defaultUser = "root";

  std::string socketPath{defaultSocketPath};  // used verbatim
  std::string user{defaultUser};
  std::string password;  // never logged or shown
  std::chrono::seconds connectTimeout{1};
  std::chrono::seconds readTimeout{1};   // for each read
  std::chrono::seconds writeTimeout{1};  // for each write
};

// Holds the outcome of one check, ready to be sent as an HTTP response.
struct CheckResult {
  int status;
  std::string_view body;  // refers to a literal, never to check state

  static constexpr CheckResult healthy() { return {200, "OK\n"}; }
  static constexpr CheckResult failed() { return {503, "FAIL\n"}; }
  friend constexpr bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Initialises the database library (Connector/C) and loads the
// authentication methods a login may use; call it once at start-up, before
// any check.
void initialiseDatabaseLibrary();

// Runs one complete check with two fresh connections: a login and ping, then
// the status query. Every failure becomes CheckResult::failed(); nothing
// escapes. Returns only after every connection it opened is closed.
boost::asio::awaitable<CheckResult> checkGaleraOnce(const ConnectionSettings& settings);

}  // namespace vellorin
