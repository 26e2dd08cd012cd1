#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace vellorin {

// Connections opened at once: well below any listen queue a server is
// likely to have (MariaDB's back_log is 50 plus a fifth of max_connections,
// at least 52; MySQL's follows max_connections), and plenty for a server
// that answers in time. Each check that has to wait costs a timer, so the
// bound is not lower than it needs to be.
inline constexpr std::size_t simultaneousConnects = 32;

// Bounds how many connections to the server are being opened at once.
//
// The server takes new connections from a listen queue of its own size
// (MariaDB's back_log, 80 by default). A burst of checks that overflows it
// fails for no fault of the node: a nonblocking connect to a full Unix socket
// queue returns EAGAIN, which Connector/C mistakes for a connect in progress
// and then for a connection, so the greeting read fails with EINVAL. Checks
// beyond the bound wait their turn instead, in arrival order.
//
// There is one per event loop, as an Asio service: its waiters wait on that
// loop's timers. It serves one thread, so it takes no lock.
class ConnectGate : public boost::asio::execution_context::service {
 public:
  class Pass {
   public:
    explicit Pass(ConnectGate& gate) : gate_(&gate) {}
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;

   private:
    ConnectGate* gate_;
  };

  // The gate of the loop `executor` belongs to, made at first use with
  // simultaneousConnects slots.
  static ConnectGate& of(const boost::asio::any_io_executor& executor);

  // `of` makes it; boost::asio::make_service makes one with other slots.
  explicit ConnectGate(boost::asio::execution_context& loop, std::size_t slots = simultaneousConnects)
      : boost::asio::execution_context::service(loop), free_(slots) {}
  inline static boost::asio::execution_context::id id;

  // Returns a pass, held while it lives, or none when no slot comes free within `limit`.
  boost::asio::awaitable<std::optional<Pass>> enter(std::chrono::milliseconds limit);

 private:
  struct Waiter;
  // Waiters left when the loop shuts down are destroyed with their
  // coroutines, before the gate.
  void shutdown() override {}
  void leave();

  std::size_t free_;
  std::deque<Waiter*> waiters_;  // oldest first
};

}  // namespace vellorin
