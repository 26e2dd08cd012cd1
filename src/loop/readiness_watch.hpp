#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "outcome/outcome.hpp"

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
// That saving relies on Asio's internals (its reactor, in
// boost::asio::detail), which no release promises to keep: a change there
// need not break the build, a wait could simply never wake. So the build uses
// them only with the Boost versions they were tested with
// (cmake/asio_reactor.cmake, readiness_watch_reactor.cpp), and Asio's public
// API otherwise (readiness_watch_public.cpp): the same waits, at the cost of
// Asio's system calls. Both keep this interface.
//
// A wait may end without the descriptor being ready (a change reported
// before the caller's last attempt): callers try again and wait again, as
// the non-blocking calls they drive do anyway. Do not rely on Asio's
// per-operation cancellation (awaitable operators, cancellation slots):
// the reactor's waits ignore it. cancel() or forget() ends a wait.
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
  // Stops watching a descriptor that stays open: it is taken out of epoll
  // here, and never closed. A wait in progress ends with operation_aborted.
  void forget();
  // Stops watching a descriptor that its owner has closed, or closes before
  // the loop runs again: closing takes it out of epoll, so no system call is
  // made here (the public API path makes one, which fails harmlessly). A
  // wait in progress ends with operation_aborted.
  void forgetClosed();

  // Waits until the descriptor may be ready in that direction (or has an
  // error); `error` is set when the wait failed or was cancelled. Call only
  // after an operation in that direction would have blocked: a readiness
  // that came before it may not wake the wait.
  boost::asio::awaitable<void> ready(Direction direction, boost::system::error_code& error);
  // Ends a wait in progress with operation_aborted.
  void cancel();

 private:
  void stopWatching(bool descriptorClosed);

  boost::asio::any_io_executor executor_;
  // The loop's part and the descriptor's registration, in types that only
  // the implementation knows (Asio's reactor and its per-descriptor data,
  // or a public descriptor object), so that no header depends on Asio's
  // internals.
  void* loop_ = nullptr;
  void* registration_ = nullptr;
  int fd_ = -1;
};

}  // namespace vellorin
