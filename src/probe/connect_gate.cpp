#include "probe/connect_gate.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "loop/loop_service.hpp"

namespace vellorin {

namespace asio = boost::asio;

// Queued while it waits; leaves the queue on every way out, also when its
// coroutine is destroyed mid-wait.
struct ConnectGate::Waiter {
  Waiter(ConnectGate& owner, const asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : gate(owner), timer(executor, limit) {
    gate.waiters_.push_back(this);
  }
  ~Waiter() {
    if (!admitted) {
      std::erase(gate.waiters_, this);
    } else if (!passTaken) {
      gate.leave();  // admitted, but its coroutine was destroyed before it woke
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  ConnectGate& gate;
  asio::steady_timer timer;
  bool admitted = false;  // a leaving pass handed its slot over
  bool passTaken = false;
};

asio::awaitable<std::optional<ConnectGate::Pass>> ConnectGate::enter(std::chrono::milliseconds limit) {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return Pass(*this);
  }
  Waiter waiter(*this, co_await asio::this_coro::executor, limit);
  boost::system::error_code ignored;  // expiry, or the cancel that admits it: `admitted` tells which
  co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!waiter.admitted) co_return std::nullopt;
  waiter.passTaken = true;
  co_return Pass(*this);
}

void ConnectGate::leave() {
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // The slot goes straight to the oldest waiter, so none is overtaken.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->admitted = true;
  next->timer.cancel();
}

ConnectGate& ConnectGate::of(const asio::any_io_executor& executor) { return loopService<ConnectGate>(executor); }

}  // namespace vellorin
