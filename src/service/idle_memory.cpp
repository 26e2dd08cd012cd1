#include "service/idle_memory.hpp"

#include <malloc.h>

#include <chrono>

#include "loop/loop_service.hpp"

namespace vellorin {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds quietPeriod{1};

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

void IdleMemoryReturn::activity() {
  ++activities_;
  // Set once per quiet period at most, not once per exchange: it is left alone while set.
  if (!timerSet_ && !shutDown_) setTimer();
}

void IdleMemoryReturn::setTimer() {
  timerSet_ = true;
  activitiesWhenSet_ = activities_;
  timer_.expires_after(quietPeriod);
  timer_.async_wait([this](const boost::system::error_code& error) {
    timerSet_ = false;
    if (error || shutDown_) return;
    // Not quiet yet: look again a second from now.
    if (activities_ != activitiesWhenSet_) return setTimer();
    malloc_trim(0);
  });
}

}  // namespace vellorin
