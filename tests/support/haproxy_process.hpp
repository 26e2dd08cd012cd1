// A real HAProxy, run as the tests' child process with a given configuration,
// and its runtime API on a stats socket.
#pragma once

#include <map>
#include <string>

#include "child_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin::testing {

// One server's line of `show stat`.
struct ServerStatus {
  std::string status;       // "UP", "DOWN", "UP 1/2" (going down), "DOWN 1/2" (going up), ...
  std::string checkStatus;  // "L7OK", "L7STS", "L4CON", "INI", ...
  std::string checkCode;    // the HTTP status of the last layer-7 check, if any
  bool operator==(const ServerStatus&) const = default;
};

class HaproxyProcess {
 public:
  // Writes `configuration` to a fresh directory, with every "@DIR@" replaced
  // by that directory's path, starts HAProxy in the foreground on it, and
  // returns once its stats socket @DIR@/admin.sock answers.
  explicit HaproxyProcess(const std::string& configuration);
  ~HaproxyProcess() = default;  // kills HAProxy and removes the directory
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

  // Sends one command to the runtime API and returns its whole answer.
  std::string runtimeCommand(const std::string& command) const;
  // Every server, keyed "proxy/server", from `show stat`.
  std::map<std::string, ServerStatus> servers() const;
  // How many sessions each server has taken so far (`stot`), keyed the same way.
  std::map<std::string, long> sessionTotals() const;
  std::string log() const;  // what HAProxy wrote on standard error so far

 private:
  // `show stat`'s rows of servers, each keyed "proxy/server", field by field.
  std::map<std::string, std::map<std::string, std::string>> serverRows() const;

  TemporaryDirectory dir_{"/tmp/vellorin-haproxy-XXXXXX"};
  ChildProcess haproxy_;
};

}  // namespace vellorin::testing
