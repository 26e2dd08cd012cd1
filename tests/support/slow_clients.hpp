// Many clients that each send a request one byte at a time and watch how
// the service ends them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vellorin::testing {

class SlowClients {
 public:
  struct Ending {
    std::chrono::milliseconds lived;  // from our connect to the service's close or reset
    std::string received;             // what the service sent before that
  };

  // Connects `count` clients to port 9200.
  SlowClients(std::size_t count, std::string request);
  ~SlowClients();  // closes those still open
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Notes the clients the service ended (connecting them anew when
  // `reconnect`), then sends each open one its next byte.
  void drip(bool reconnect);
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
  std::vector<Client> clients_;
  std::vector<Ending> endings_;
};

}  // namespace vellorin::testing
