#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

namespace vellorin {

// Waits on the event loop for what a nonblocking Connector/C call asked for
// (its socket readable or writable, or its own time limit passing) and
// returns the events that happened, ready to hand to the matching *_cont call.
boost::asio::awaitable<int> awaitClientEvents(MYSQL* mysql, int wanted);

// Drives one nonblocking call to its end: `status` is what *_start returned,
// `resume(events)` calls the matching *_cont and returns its status.
template <class Resume>
boost::asio::awaitable<void> finishNonblocking(MYSQL* mysql, int status, Resume resume) {
  while (status != 0) status = resume(co_await awaitClientEvents(mysql, status));
}

}  // namespace vellorin
