// Scripted stand-in for a MariaDB server, speaking just enough of the client/server
// protocol (4.1, classic EOF packets, no TLS, no compression) over a Unix socket for
// Connector/C to log in, ping and read text result sets. Its point is to produce the
// faults a real server will not produce on demand: silence, refused logins, foreign
// auth plugins, connections dropped in the middle of a result set, query errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::testing {

struct FakeMysqlScript {
  enum class Greeting {
    Normal,
    Silent,              // accept the socket, never send a greeting
    SilentAfterGreeting  // send the greeting, read the login, never answer it
  };
  Greeting greeting = Greeting::Normal;

  // Plugin named in the greeting. If it is not "mysql_native_password", the login is
  // followed by an AuthSwitchRequest to this plugin and whatever the client answers is
  // accepted, so tests can check that the client refuses such plugins by itself.
  // With "dialog", a client that does allow the plugin and has an empty password asks
  // for one on the terminal (Connector/C's built-in prompt): pair it with
  // MARIADB_OPT_RESTRICTED_AUTH, or give the client a password.
  // With "parsec", the client's empty answer to the nonce is followed by the
  // key derivation parameters (the ext-salt) and a second answer.
  std::string authPlugin = "mysql_native_password";

  bool refuseLogin = false;  // answer the login with ERR 1045 Access denied

  // With "caching_sha2_password": after the client's scramble, ask for full
  // authentication (0x01 0x04), as a server whose cache lacks the account
  // does, and record what the client answers; otherwise report the scramble
  // matched (0x01 0x03).
  bool askFullAuthentication = false;

  // Result set returned for every COM_QUERY. Rows shorter than `columns` are padded
  // with NULLs and longer ones are cut, so the packets always stay well formed.
  // No columns at all means the query is answered with a plain OK packet.
  std::vector<std::string> columns = {"Variable_name", "Value"};
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  Rows rows;  // nullopt = SQL NULL
  // Rows for a connection's second and later COM_QUERY, where they differ.
  std::optional<Rows> laterRows;
  // Rows for a COM_QUERY whose text holds the key, whichever query it is
  // (before `rows` and `laterRows`), as a server answers each statement its own way.
  std::map<std::string, Rows> rowsForQueriesNaming;

  bool closeMidResult = false;    // after column definitions and the first row, close the socket
  std::optional<int> queryError;  // answer COM_QUERY with an ERR packet of this code instead
};

struct FakeConnectionRecord {
  // Command byte of every command packet received after login, in order
  // (COM_PING=0x0e, COM_QUERY=0x03, COM_QUIT=0x01).
  std::vector<std::uint8_t> commands;
  std::vector<std::string> queries;               // exact COM_QUERY payloads (bytes after the command byte)
  std::map<std::string, std::string> attributes;  // connection attributes from the login packet
  std::string user;                               // user name from the login packet
  // Every authentication answer the client sent, in order: the login
  // packet's auth data, then each packet it wrote before the login's result.
  std::vector<std::string> authAnswers;
  bool endedWithQuit = false;                     // the client sent COM_QUIT before closing
};

class FakeMysqlServer {
 public:
  // Creates a fresh temporary directory, listens on a Unix socket inside it and serves
  // every connection on its own thread, each one following `script`.
  // Throws std::system_error if the socket cannot be set up.
  explicit FakeMysqlServer(FakeMysqlScript script);
  // Stops serving (open connections are closed), then removes the socket and directory.
  ~FakeMysqlServer();

  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  const std::string& socketPath() const;

  // Snapshot of finished and running connections in accept order; thread-safe.
  std::vector<FakeConnectionRecord> connections() const;

  // Blocks until `n` connections have ended (closed by either side) or `timeout`
  // passes; returns whether they did.
  bool waitForEndedConnections(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellorin::testing
