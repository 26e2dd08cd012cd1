#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "outcome/outcome.hpp"

namespace vellorin {

// Lends the socket of one Connector/C handle (a connection to the database
// server) to the event loop for as long as the library keeps it open, so
// that a connection's waits (a handful per connection) reuse one
// registration instead of setting up and tearing down their own, and their
// time limits share the loop's one timer.
//
// The library may close its socket inside any call, and the number may then
// be reused by another socket at once; so after every call the watch
// forgets the socket when the library's socket is no longer the one it
// watches (forgetIfGone), and once the call that closes the handle is over
// (forgetClosed).
class ServerSocketWatch {
 public:
  ServerSocketWatch();
  ~ServerSocketWatch();
  ServerSocketWatch(const ServerSocketWatch&) = delete;
  ServerSocketWatch& operator=(const ServerSocketWatch&) = delete;

  // Waits on the event loop for what a nonblocking call asked for (its
  // socket readable or writable, or its own time limit passing) and returns
  // the events that happened, ready to hand to the matching *_cont call;
  // fails when the loop cannot watch the socket.
  boost::asio::awaitable<Outcome<int>> wait(MYSQL* mysql, int wanted);
  // Forgets a socket that the library no longer has.
  void forgetIfGone(MYSQL* mysql);
  // Forgets the socket, whatever the library has; it may still be open.
  void forget();
  // Forgets the socket once the library has closed the handle and its socket
  // (closing took the socket out of epoll already).
  void forgetClosed();

 private:
  struct State;
  std::unique_ptr<State> state_;  // made at the first wait, on the waiter's loop
};

}  // namespace vellorin
