#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/system/error_code.hpp>

namespace vellorin {

// Wakes a coroutine on the event loop when a descriptor it does not own
// becomes readable or writable: a client's socket, the listener, the
// database library's socket.
//
// Asio's own waits (async_wait) re-arm the descriptor's epoll registration
// with a system call every time, and its descriptor objects set the
// descriptor non-blocking with another; each system call costs microseconds
// on the virtual machines this runs on. A waiter here has always just seen
// the descriptor not ready (a read or write that would block), and the
// registration is edge-triggered, so the next change is reported without
// re-arming: a read wait costs no system call of its own (the first write
// wait adds writability to the registration, once), and the registration
// one epoll_ctl for the descriptor's life (two when the descriptor outlives
// it).
//
// A wait may end without the descriptor being ready (a change reported
// before the caller's last attempt): callers try again and wait again, as
// the non-blocking calls they drive do anyway. A wait ignores Asio's
// per-operation cancellation (awaitable operators, cancellation slots):
// cancel() or forget() ends it.
class ReadinessWatch {
 public:
  enum class Direction { read, write };

  explicit ReadinessWatch(const boost::asio::any_io_executor& executor);
  ~ReadinessWatch();
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Starts watching `fd`; false (with errno set) when the loop refuses it.
  bool watch(int fd);
  int descriptor() const { return fd_; }
  // Stops watching a descriptor that stays open: it is taken out of epoll
  // here. A wait in progress ends with operation_aborted.
  void forget();
  // Stops watching a descriptor that its owner has closed, or closes before
  // the loop runs again: closing takes it out of epoll, so no system call is
  // made here. A wait in progress ends with operation_aborted.
  void forgetClosed();

  // Waits until the descriptor may be ready in that direction (or has an
  // error); `error` is set when the wait failed or was cancelled. Call only
  // after an operation in that direction would have blocked: a readiness
  // that came before it may not wake the wait.
  boost::asio::awaitable<void> ready(Direction direction, boost::system::error_code& error);
  // Ends a wait in progress with operation_aborted.
  void cancel();

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::detail::reactor& reactor_;
  void stopWatching(bool descriptorClosed);

  boost::asio::detail::reactor::per_descriptor_data registration_ = nullptr;
  int fd_ = -1;
};

}  // namespace vellorin
