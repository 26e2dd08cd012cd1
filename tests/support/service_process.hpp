// The real vellorin binary, run as the tests' child process, and a raw HTTP
// client that sends exact bytes to its port and reads everything back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellorin::testing {

// Who the service runs as, when not as the tests' own user.
struct Identity {
  uid_t uid;
  gid_t gid;
};

class ServiceProcess {
 public:
  // Starts the binary with the given MYSQL_* settings (others unset) and
  // arguments, as `runAs` if given (needs root). Unless `waitUntilListening`
  // is false, returns once port 9200 accepts connections.
  explicit ServiceProcess(const std::map<std::string, std::string>& environment,
                          const std::vector<std::string>& arguments = {}, bool waitUntilListening = true,
                          std::optional<Identity> runAs = std::nullopt);
  ~ServiceProcess();  // kills the process
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string standardError() const;  // everything written so far
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);  // exit status, if it exited
  bool running();

 private:
  pid_t pid_ = -1;
  std::string stderrPath_;
  std::optional<int> exitStatus_;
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

// A socket connected to port 9200 that the caller writes to and reads from.
int connectToService(const char* address = "127.0.0.1");

}  // namespace vellorin::testing
