#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace vellorin {

// Keeps the time limits of every wait in progress on one event loop with one
// timer. Limits are added and removed far more often than one passes, and
// nearly always in the order they end (they are all about a second long);
// so the timer is set only when a limit ends before every other one, and
// otherwise left alone until it fires, when the limits that have passed are
// ended and it is set for the next. Setting a timer per limit would cost a
// system call per database connection.
class TimeLimits : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  // One limit; owned by the waiter, which removes it before it goes away.
  // onPassed runs while the passed limits are being ended: it may cancel
  // waits (their completions run later, from the loop) but must not start,
  // stop or destroy limits.
  class Limit {
   public:
    Limit(void (*onPassed)(void* context), void* context) : onPassed_(onPassed), context_(context) {}
    ~Limit();
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

   private:
    friend class TimeLimits;
    void (*onPassed_)(void*);  // called from the loop, with context_, once the deadline has passed
    void* context_;
    Clock::time_point deadline_;
    TimeLimits* owner_ = nullptr;  // set while listed
    Limit* previous_ = nullptr;
    Limit* next_ = nullptr;
  };

  static TimeLimits& of(const boost::asio::any_io_executor& executor);

  explicit TimeLimits(boost::asio::io_context& loop);
  inline static boost::asio::execution_context::id id;

  // Starts (or restarts) `limit`, to pass at `deadline`.
  void start(Limit& limit, Clock::time_point deadline);
  // Stops `limit` if it is running.
  static void stop(Limit& limit);
  // Lets the timer go when no limit is running, so that an idle loop has no
  // work left (its run() returns); called as each user finishes, not after
  // each limit, which would set the timer again for every wait.
  void releaseTimerIfIdle();
  // For a loop that never runs out of work anyway (a server's): the timer
  // stays set between users, since setting it again costs a system call and
  // letting it go costs a wake-up, for every check when checks come one at a
  // time.
  void keepTimerWhileIdle() { keepTimer_ = true; }

 private:
  void shutdown() override;
  void setTimer(Clock::time_point when);
  void endPassedLimits();

  boost::asio::steady_timer timer_;
  bool timerSet_ = false;
  bool keepTimer_ = false;
  Clock::time_point timerDue_;
  Limit* first_ = nullptr;
  Limit* last_ = nullptr;
};

}  // namespace vellorin
