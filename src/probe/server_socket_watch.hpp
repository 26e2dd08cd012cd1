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
// time limits one timer, set again for each wait.
//
// The library may close its socket inside any call, and the number may then
// be reused by another socket at once; so after every call the watch
// forgets the socket when the library's socket is no longer the one it
// watches (forgetIfGone), and once the call that closes the handle is over
// (forget).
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
  // Forgets the socket, whatever the library has; it may still be open, or
  // be closed by the call that has just returned.
  void forget();

 private:
  struct State;
  // Made at the first wait, on the waiter's loop; a wait's limit holds it
  // until the limit's completion has run.
  std::shared_ptr<State> state_;
};

}  // namespace vellorin
