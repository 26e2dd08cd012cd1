#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>

#include "outcome/outcome.hpp"

namespace vellorin {

// Wakes a coroutine on the event loop when a descriptor it does not own
// becomes readable or writable: a client's socket, the listener, the
// database library's socket. The descriptor is lent to an Asio descriptor
// object for as long as it is watched, and released, never closed, when the
// watch ends: it stays its owner's. One registration serves every wait on
// it, instead of one per wait.
//
// A wait may end without the descriptor being ready (a change reported
// before the caller's last attempt): callers try again and wait again, as
// the non-blocking calls they drive do anyway. cancel() or forget() ends a
// wait.
class ReadinessWatch {
 public:
  enum class Direction { read, write };

  explicit ReadinessWatch(const boost::asio::any_io_executor& executor);
  ~ReadinessWatch();
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Starts watching `fd`; fails (code: errno) when the loop refuses it.
  Outcome<> watch(int fd);
  int descriptor() const { return fd_; }
  // Stops watching: the descriptor is taken out of epoll and never closed.
  // A wait in progress ends, failed with ECANCELED. For a descriptor its
  // owner has closed already, taking it out fails harmlessly: the number
  // cannot have been reused in between, since nothing else runs on the
  // loop's thread.
  void forget();

  // Waits until the descriptor may be ready in that direction (or has an
  // error); fails when the wait was cancelled (ECANCELED) or could not be
  // made. Call only after an operation in that direction would have
  // blocked.
  boost::asio::awaitable<Outcome<>> ready(Direction direction);
  // Ends a wait in progress, failed with ECANCELED.
  void cancel();

 private:
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::posix::stream_descriptor> lent_;  // while a descriptor is watched
  int fd_ = -1;
};

}  // namespace vellorin
