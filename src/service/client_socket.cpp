#include "service/client_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vellorin {

namespace asio = boost::asio;

ClientSocket::ClientSocket(UniqueFd fd, ClientRoom::Seat seat, const asio::any_io_executor& executor)
    : fd_(std::move(fd)), seat_(std::move(seat)), watch_(executor) {}

// The close that follows takes the socket out of epoll.
void ClientSocket::close() {
  watch_.forgetClosed();
  fd_.reset();
  seat_.giveBack();
}

ssize_t ClientSocket::receive(std::span<char> into) {
  ssize_t got;
  do got = ::recv(fd_.get(), into.data(), into.size(), 0);
  while (got < 0 && errno == EINTR);
  return got;
}

asio::awaitable<bool> ClientSocket::ready(ReadinessWatch::Direction direction) {
  if (watch_.descriptor() < 0 && !watch_.watch(fd_.get())) co_return false;
  boost::system::error_code error;
  co_await watch_.ready(direction, error);
  co_return !error;
}

asio::awaitable<bool> ClientSocket::readable() { return ready(ReadinessWatch::Direction::read); }

asio::awaitable<bool> ClientSocket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await ready(ReadinessWatch::Direction::write)) co_return false;
    } else if (errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

bool ClientSocket::shutdownSending() { return ::shutdown(fd_.get(), SHUT_WR) == 0; }

}  // namespace vellorin
