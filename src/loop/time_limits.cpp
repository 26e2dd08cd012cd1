/*
 * Running limits form a linked list in the order they were started, not by deadline, so each
 * firing walks the whole list. start() appends and moves the timer only to an earlier time. stop()
 * unlinks without touching the timer, which may then fire with nothing passed; endPassedLimits()
 * just sets it for the earliest deadline left.
 */
#include "loop/time_limits.hpp"

#include "loop/loop_service.hpp"

namespace vellorin {

namespace asio = boost::asio;

TimeLimits::Limit::~Limit() { stop(*this); }

TimeLimits& TimeLimits::of(const asio::any_io_executor& executor) { return loopService<TimeLimits>(executor); }

TimeLimits::TimeLimits(asio::io_context& loop) : asio::execution_context::service(loop), timer_(loop) {}

// Unlinking clears each owner_, so a Limit destroyed after the service does not reach into it.
void TimeLimits::shutdown() {
  while (first_ != nullptr) stop(*first_);
}

void TimeLimits::start(Limit& limit, Clock::time_point deadline) {
  stop(limit);
  limit.deadline_ = deadline;
  limit.owner_ = this;
  limit.previous_ = last_;
  limit.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &limit;
  last_ = &limit;
  // With the timer due at 5 s, a limit ending at 6 s leaves it alone; one at 4 s moves it.
  if (!timerSet_ || deadline < timerDue_) setTimer(deadline);
}

void TimeLimits::stop(Limit& limit) {
  TimeLimits* const owner = limit.owner_;
  if (owner == nullptr) return;
  (limit.previous_ != nullptr ? limit.previous_->next_ : owner->first_) = limit.next_;
  (limit.next_ != nullptr ? limit.next_->previous_ : owner->last_) = limit.previous_;
  limit.owner_ = nullptr;
  limit.previous_ = limit.next_ = nullptr;
}

void TimeLimits::releaseTimerIfIdle() {
  if (keepTimer_ || first_ != nullptr || !timerSet_) return;
  timerSet_ = false;
  timer_.cancel();
}

void TimeLimits::setTimer(Clock::time_point when) {
  timerSet_ = true;
  timerDue_ = when;
  timer_.expires_at(when);
  timer_.async_wait([this](const boost::system::error_code& error) {
    // Cancelled: set again for an earlier limit, or let go.
    if (error) return;
    // Cleared first, or endPassedLimits() would not set the timer again.
    timerSet_ = false;
    endPassedLimits();
  });
}

void TimeLimits::endPassedLimits() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (Limit* limit = first_; limit != nullptr;) {
    // Read before stop() clears next_.
    Limit* const following = limit->next_;
    if (limit->deadline_ <= now) {
      stop(*limit);
      limit->onPassed_(limit->context_);
    } else if (limit->deadline_ < next) {
      next = limit->deadline_;
    }
    limit = following;
  }
  if (first_ != nullptr && !timerSet_) setTimer(next);
}

}  // namespace vellorin
