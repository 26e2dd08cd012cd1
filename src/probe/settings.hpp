#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outcome/outcome.hpp"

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
  bool outWhenRejecting = false;    // a node whose server rejects queries on purpose is out
  bool answerPerPath = false;       // /write and /live answer their own questions
  std::string dataDir;              // where /live sees a state transfer in progress
  std::optional<std::uint64_t> maxRecvQueue;  // out while more write sets wait to be applied
};

// The settings as both programs take them from the environment, and which
// variables gave them, for a report that says where each value came from.
struct EnvironmentSettings {
  ConnectionSettings settings;
  bool socketGiven = false;  // MYSQL_SOCKET, not the built-in path
  bool userGiven = false;    // MYSQL_USER, not the built-in account
};

// Reads MYSQL_SOCKET, MYSQL_USER, MYSQL_PASSWORD and the VELLORIN_ settings
// once; a variable that is unset or empty leaves the default in place. A
// value that cannot be taken fails, with the line that says why: guessing
// would judge nodes otherwise than the operator meant.
Outcome<EnvironmentSettings> settingsFromEnvironment();

}  // namespace vellorin
