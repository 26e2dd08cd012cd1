#include "service/client_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vellorin {

namespace asio = boost::asio;

ClientSocket::ClientSocket(UniqueFd fd, ClientRoom::Seat seat, const asio::any_io_executor& executor)
    : fd_(std::move(fd)), seat_(std::move(seat)), watch_(executor) {}

// Taken out of epoll before the close.
void ClientSocket::close() {
  watch_.forget();
  fd_.reset();
  seat_.giveBack();
}

Outcome<ClientSocket::Received> ClientSocket::receive(std::span<char> into) {
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (got > 0) return Received{Received::What::bytes, static_cast<std::size_t>(got)};
    if (got == 0) return Received{Received::What::clientEnded};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{Received::What::nothingYet};
    if (errno != EINTR) return systemFailure("recv", errno);
  }
}

asio::awaitable<Outcome<>> ClientSocket::ready(ReadinessWatch::Direction direction) {
  if (watch_.descriptor() < 0) {
    if (Outcome<> watched = watch_.watch(fd_.get()); !watched) co_return watched;
  }
  co_return co_await watch_.ready(direction);
}

asio::awaitable<Outcome<>> ClientSocket::readable() { return ready(ReadinessWatch::Direction::read); }

asio::awaitable<Outcome<>> ClientSocket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Outcome<> writable = co_await ready(ReadinessWatch::Direction::write); !writable) co_return writable;
    } else if (errno != EINTR) {
      co_return systemFailure("send", errno);
    }
  }
  co_return Outcome<>{};
}

Outcome<> ClientSocket::shutdownSending() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return systemFailure("shutdown", errno);
  return {};
}

}  // namespace vellorin
