// Many clients that each send a request one byte at a time and watch how
// the service ends them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vellorin::testing {

// A request head that never ends, however much of it is sent: a flood's
// clients hold their seats without ever costing a check.
inline const std::string unfinishedRequest = "GET / HTTP/1.1\r\nUser-Agent: " + std::string(200, 'x') + "\r\n";

class SlowClients {
 public:
  struct Ending {
    std::chrono::milliseconds lived;  // from our connect to the service's close or reset
    std::string received;             // what the service sent before that
  };

  // Connects `count` clients to port 9200, from `sources` in turn when
  // given (local IPv4 addresses), as many hosts would; with `networkOf`,
  // port 9200 in that process's network namespace.
  SlowClients(std::size_t count, std::string request, std::vector<std::string> sources = {}, pid_t networkOf = 0);
  ~SlowClients();  // closes those still open
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Notes the clients the service ended (connecting anew at most
  // `reconnectAtMost` of them), then sends each open one its next byte
  // (none with `sendAByte` false: idle clients).
  void drip(bool reconnect, bool sendAByte = true, std::size_t reconnectAtMost = static_cast<std::size_t>(-1));
  // Waits up to `within` for the service to end every open client.
  void awaitEnded(std::chrono::milliseconds within);

  std::size_t open() const;
  const std::vector<Ending>& endings() const { return endings_; }

 private:
  struct Client {
    int fd = -1;
    std::chrono::steady_clock::time_point connectedAt;
    std::size_t sent = 0;
    std::string received;
  };
  void connect(Client& client);
  // Reads what is there; true when the service has ended the connection.
  bool ended(Client& client);
  void retire(Client& client);

  const std::string request_;
  const std::vector<std::string> sources_;
  const pid_t networkOf_;
  std::size_t connected_ = 0;  // for the next source in turn
  std::vector<Client> clients_;
  std::vector<Ending> endings_;
};

}  // namespace vellorin::testing
