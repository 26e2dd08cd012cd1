#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vellorin {

struct ClientSocketWatchState;

// Lends the socket of one Connector/C handle to the event loop for as long
// as the library keeps it open, so that a connection's waits (a handful per
// connection) reuse one registration instead of setting up and tearing down
// their own, and their time limits share the loop's one timer: that setup
// was most of a wait's cost.
//
// The library may close its socket inside any call, and the number may then
// be reused by another socket at once; so after every call the watch drops
// its hold when the library's socket is no longer the one it holds (follow),
// and once the call that closes the handle is over (releaseClosed).
class ClientSocketWatch {
 public:
  ClientSocketWatch();
  ~ClientSocketWatch();
  ClientSocketWatch(const ClientSocketWatch&) = delete;
  ClientSocketWatch& operator=(const ClientSocketWatch&) = delete;

  // Waits on the event loop for what a nonblocking call asked for (its
  // socket readable or writable, or its own time limit passing) and returns
  // the events that happened, ready to hand to the matching *_cont call.
  boost::asio::awaitable<int> wait(MYSQL* mysql, int wanted);
  // Drops the hold on a socket the library no longer has.
  void follow(MYSQL* mysql);
  // Drops the hold whatever the library has.
  void release();
  // Drops the hold once the library has closed the handle and its socket
  // (the cheaper way: closing took the socket out of epoll already).
  void releaseClosed();

 private:
  std::unique_ptr<ClientSocketWatchState> state_;  // made at the first wait, on the waiter's loop
};

}  // namespace vellorin
