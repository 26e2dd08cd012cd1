#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>
#include <string_view>

#include "loop/readiness_watch.hpp"
#include "loop/unique_fd.hpp"
#include "outcome/outcome.hpp"
#include "service/client_room.hpp"

namespace vellorin {

// Holds a client's TCP connection (non-blocking from accept4). Reads and writes go
// straight to the socket. A client that keeps us waiting for its request
// is watched by the client room; the event loop watches the socket itself
// only for a linger or a full send buffer, which most clients never cause:
// their request is there when the connection is accepted, and the answer
// always fits the socket's buffer.
class ClientSocket final : public ClientRoom::Closable {
 public:
  // `seat` is the descriptor's in the client room, given back with it.
  ClientSocket(UniqueFd fd, ClientRoom::Seat seat, const boost::asio::any_io_executor& executor);
  ~ClientSocket() { close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // What one read found; a read fails (code: errno) when the connection
  // broke or was closed here.
  struct Received {
    enum class What { bytes, nothingYet, clientEnded };
    What what;
    std::size_t count = 0;  // for bytes
  };
  Outcome<Received> receive(std::span<char> into);
  // Waits until receive may find something; fails when the wait was
  // cancelled or could not be made.
  boost::asio::awaitable<Outcome<>> readable();
  // Sends all of `bytes`, waiting when the socket's buffer is full; fails
  // once the client is gone.
  boost::asio::awaitable<Outcome<>> sendAll(std::string_view bytes);
  // Ends our side: the client sees the end of the answer.
  Outcome<> shutdownSending();
  // Ends a wait in progress.
  void cancel() { watch_.cancel(); }
  // Closes the socket now, ending a wait in progress (the room's doing: the
  // session sees its client gone); later calls find nothing to read or send.
  void close() override;
  int descriptor() const override { return fd_.get(); }

 private:
  boost::asio::awaitable<Outcome<>> ready(ReadinessWatch::Direction direction);

  UniqueFd fd_;
  ClientRoom::Seat seat_;
  ReadinessWatch watch_;  // forgotten before fd_ is closed (close())
};

}  // namespace vellorin
