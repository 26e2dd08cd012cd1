// A real Icinga 2 daemon, started by hand as the tests' child process on a
// private configuration: its configuration, state, log and API
// certificates in a directory of its own, nothing under /etc/icinga2. What
// it recorded is read back from its REST API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin::testing {

// A service's state and last check result, as Icinga recorded them.
struct IcingaCheckResult {
  int state;                                 // the service's: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  double executionStart;                     // when the check command started, seconds since the epoch
  std::string output;                        // the first line up to its '|', then any further lines
  std::vector<std::string> performanceData;  // the parsed perfdata, one label=value string each
  std::string firstLine() const { return output.substr(0, output.find('\n')); }
};

class IcingaDaemon {
 public:
  // Writes `files` (name -> text) into the configuration directory, where
  // `objects` can include them, and starts the daemon on a configuration of
  // this node's endpoint, zone, checker and API (port 5665 on 127.0.0.1: run
  // in a private network) followed by `objects`. Returns once the API
  // answers; throws, with the daemon's log, when it never does.
  IcingaDaemon(const std::map<std::string, std::string>& files, const std::string& objects);
  // Stops the daemon (SIGTERM, which ends its helpers too; one that hangs
  // is killed, helpers and all) and removes the directory.
  ~IcingaDaemon() = default;
  IcingaDaemon(const IcingaDaemon&) = delete;
  IcingaDaemon& operator=(const IcingaDaemon&) = delete;

  // The last check result of `service` ("host!service"); none before its first check.
  std::optional<IcingaCheckResult> lastCheckResult(const std::string& service) const;
  std::string log() const;  // the daemon's log so far

 private:
  std::string query(const std::string& path) const;  // an API GET's body; throws when it fails

  TemporaryDirectory dir_;
  std::string definitions_;  // -D options naming the private directories
  ChildProcess daemon_;
};

}  // namespace vellorin::testing
