#include "service/idle_memory.hpp"

#include <malloc.h>

#include <chrono>

namespace vellorin {

namespace {

constexpr std::chrono::seconds quietPeriod{1};

}  // namespace

void IdleMemoryReturn::arrived() {
  ++present_;
  ++arrivals_;
}

void IdleMemoryReturn::left() {
  // Set once per quiet period at most, not once per client: it is left alone while set.
  if (--present_ == 0 && !timerSet_) setTimer();
}

void IdleMemoryReturn::setTimer() {
  timerSet_ = true;
  arrivalsWhenSet_ = arrivals_;
  timer_.expires_after(quietPeriod);
  timer_.async_wait([this](const boost::system::error_code& error) {
    timerSet_ = false;
    if (!error) quietPeriodOver();
  });
}

void IdleMemoryReturn::quietPeriodOver() {
  // Clients present: the last to leave sets the timer again.
  if (present_ != 0) return;
  // Clients came and went: wait for a second with none.
  if (arrivals_ != arrivalsWhenSet_) return setTimer();
  malloc_trim(0);
}

}  // namespace vellorin
