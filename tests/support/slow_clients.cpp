#include "slow_clients.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "service_process.hpp"

namespace vellorin::testing {

using Clock = std::chrono::steady_clock;

SlowClients::SlowClients(std::size_t count, std::string request, std::vector<std::string> sources, pid_t networkOf)
    : request_(std::move(request)), sources_(std::move(sources)), networkOf_(networkOf), clients_(count) {
  for (auto& client : clients_) connect(client);
}

SlowClients::~SlowClients() {
  for (const auto& client : clients_)
    if (client.fd >= 0) close(client.fd);
}

void SlowClients::connect(Client& client) {
  const char* source = sources_.empty() ? nullptr : sources_[connected_++ % sources_.size()].c_str();
  client = Client{connectToService("127.0.0.1", networkOf_, source), Clock::now(), 0, {}};
}

bool SlowClients::ended(Client& client) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      client.received.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

void SlowClients::retire(Client& client) {
  endings_.push_back(
      {std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - client.connectedAt), client.received});
  close(client.fd);
  client.fd = -1;
}

void SlowClients::drip(bool reconnect, bool sendAByte, std::size_t reconnectAtMost) {
  std::size_t reconnected = 0;
  for (auto& client : clients_) {
    if (client.fd < 0) continue;
    if (ended(client)) {
      retire(client);
      if (!reconnect || reconnected == reconnectAtMost) continue;
      connect(client);
      ++reconnected;
    }
    if (sendAByte && client.sent < request_.size() &&
        send(client.fd, request_.data() + client.sent, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
      ++client.sent;
  }
}

void SlowClients::awaitEnded(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (open() > 0 && Clock::now() < deadline) {
    std::vector<pollfd> watched;
    std::vector<Client*> owners;
    for (auto& client : clients_) {
      if (client.fd < 0) continue;
      watched.push_back({client.fd, POLLIN, 0});
      owners.push_back(&client);
    }
    if (poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t i = 0; i < watched.size(); ++i)
      if (watched[i].revents != 0 && ended(*owners[i])) retire(*owners[i]);
  }
}

std::size_t SlowClients::open() const {
  std::size_t count = 0;
  for (const auto& client : clients_) count += client.fd >= 0;
  return count;
}

}  // namespace vellorin::testing
