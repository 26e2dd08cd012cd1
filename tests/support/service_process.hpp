// The real vellorin binary, run as the tests' child process, and a raw HTTP
// client that sends exact bytes to its port and reads everything back.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin::testing {

// Many clients at once need more descriptors than the usual 1024; a service
// started afterwards inherits the limit.
void raiseOwnFileLimit();

// Who the service runs as, when not as the tests' own user.
struct Identity {
  uid_t uid;
  gid_t gid;
};

// How the binary is started beyond its environment and arguments.
struct ServiceLaunch {
  // A network namespace of its own (loopback up), so that several services
  // can each have port 9200; reach it with ExchangeOptions::networkOf.
  bool ownNetwork = false;
  // Descriptor limits it starts with (it raises the soft one to the hard one).
  std::optional<rlimit> fileLimit;
  // Who it runs as, when not as the tests' own user (needs root). That
  // user runs a copy of the binary in a directory every user can reach: the
  // build tree may lie where only its owner can enter (a checkout in /root,
  // mode 0700).
  std::optional<Identity> runAs;
  // PID 1 of a PID namespace of its own, as the first process of a
  // container is: started by `unshare --pid --fork`, whose exit status is
  // then the service's ending as unshare reports it.
  bool pidOne = false;
};

class ServiceProcess {
 public:
  // Starts the binary with the given MYSQL_* settings (others unset) and
  // arguments. Unless `waitUntilListening` is false, returns once port 9200
  // accepts connections.
  explicit ServiceProcess(const std::map<std::string, std::string>& environment,
                          const std::vector<std::string>& arguments = {}, bool waitUntilListening = true,
                          ServiceLaunch launch = {});
  ~ServiceProcess() = default;  // kills the process
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return servicePid_; }  // the binary's, as this namespace sees it
  // The process whose network namespace holds its port: its own, or 0 for ours.
  pid_t networkOf() const { return ownNetwork_ ? child_.pid() : 0; }
  std::string standardError() const;  // everything written so far
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) { return child_.waitForExit(timeout); }
  // How it ended, as waitpid() tells: an exit or the signal that killed it.
  std::optional<int> waitStatus() const { return child_.waitStatus(); }
  bool running() { return child_.running(); }

 private:
  std::string copyBinaryForOtherUsers();

  // Its standard error, and the copy of the binary another user runs.
  TemporaryDirectory files_{"/tmp/vellorin-service-XXXXXX"};
  // The binary, or unshare with the binary as its child; the binary gets
  // the kill, so that its port is free once unshare has been waited for.
  ChildProcess child_;
  pid_t servicePid_ = -1;
  bool ownNetwork_ = false;
};

struct HttpExchange {
  std::string received;  // every byte the service sent
  bool reset = false;    // the connection ended with a reset instead of a close
};

struct ExchangeOptions {
  const char* address = "127.0.0.1";  // or "::1"
  bool closeAfterSending = false;     // leave without reading anything
  bool endSendingSide = false;        // shut down our sending side, then read
  std::chrono::milliseconds timeout{10000};
  pid_t networkOf = 0;  // connect inside this process's network namespace (0: ours)
};

// Connects to port 9200, sends `request`, then reads until the service closes.
HttpExchange exchange(const std::string& request, ExchangeOptions options = {});

struct HttpAnswer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};
// Splits a response into status line, headers and body; nullopt if malformed.
std::optional<HttpAnswer> parseAnswer(const std::string& response);

// A socket connected to port 9200 that the caller writes to and reads from;
// with `networkOf`, port 9200 inside that process's network namespace; with
// `source`, from that local address (an IPv4 loopback one: 127.0.0.2, ...).
int connectToService(const char* address = "127.0.0.1", pid_t networkOf = 0, const char* source = nullptr);

// Like exchange(), on a socket already connected; closes it.
HttpExchange exchangeOn(int fd, const std::string& request, ExchangeOptions options = {});

}  // namespace vellorin::testing
