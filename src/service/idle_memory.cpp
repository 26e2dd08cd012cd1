#include "service/idle_memory.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include <chrono>

#include "loop/loop_service.hpp"

namespace vellorin {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds shortestGap{1};

}  // namespace

IdleMemoryReturn& IdleMemoryReturn::of(const asio::any_io_executor& executor) {
  return loopService<IdleMemoryReturn>(executor);
}

IdleMemoryReturn::IdleMemoryReturn(asio::io_context& loop) : asio::execution_context::service(loop), timer_(loop) {}

// Exchanges destroyed with the loop end after this: they must not set the timer.
void IdleMemoryReturn::shutdown() {
  shutDown_ = true;
  timer_.cancel();
}

void IdleMemoryReturn::checkStarted() {
  ++running_;
  activity();
}

void IdleMemoryReturn::checkEnded() {
  --running_;
  activity();
  if (running_ != 0 || !giveBackWhenIdle_) return;
  // Once the exchange's coroutine is over and has freed what it held, and
  // only if no check has started since.
  asio::post(timer_.get_executor(), [this] {
    if (running_ == 0 && giveBackWhenIdle_ && !shutDown_) giveBack();
  });
}

// The timer runs a second from the first activity after it last ran: set
// once a second at most, not once per exchange. Exchanges that end after a
// give-back set it again, so that what they freed goes back a second later.
void IdleMemoryReturn::activity() {
  changedSinceGivenBack_ = true;
  if (timerSet_ || shutDown_) return;
  timerSet_ = true;
  timer_.expires_after(shortestGap);
  timer_.async_wait([this](const boost::system::error_code& error) {
    timerSet_ = false;
    if (error || shutDown_) return;
    if (running_ == 0) {
      giveBack();
    } else {
      giveBackWhenIdle_ = true;
    }
  });
}

void IdleMemoryReturn::giveBack() {
  giveBackWhenIdle_ = false;
  if (!changedSinceGivenBack_) return;
  changedSinceGivenBack_ = false;
  malloc_trim(0);
}

}  // namespace vellorin
