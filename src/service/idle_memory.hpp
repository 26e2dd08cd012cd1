#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>

namespace vellorin {

// Gives the heap's free pages back to the system after checks: at most
// once a second, at a moment when no exchange with a check is in progress,
// and once more a second after the last such exchange ended. A burst of
// checks leaves glibc's heap large and full of holes (the database library
// allocates tens of KiB per connection, between small blocks that live on);
// glibc keeps those pages, so a process that has seen a burst stays larger,
// and each new burst could leave it larger again. A node polled by several
// load balancers is rarely quiet for a second, so waiting for quiet is not
// enough; giving pages back in the middle of checks, or more often, would
// only have them taken again at once. A client that waited for its request
// counts once it is gone: a flood of them leaves its sessions' frames behind.
//
// There is one per event loop, as an Asio service, so that it outlives every
// exchange on the loop.
class IdleMemoryReturn : public boost::asio::execution_context::service {
 public:
  static IdleMemoryReturn& of(const boost::asio::any_io_executor& executor);

  explicit IdleMemoryReturn(boost::asio::io_context& loop);
  inline static boost::asio::execution_context::id id;

  // Something that held heap is gone without a check (a client that waited
  // for its request): what it freed goes back too, a second later.
  void noteFreed() { activity(); }

  // Marks an exchange that runs a check, from the check's start to the
  // exchange's end, for as long as it lives.
  class Checking {
   public:
    explicit Checking(IdleMemoryReturn& owner) : owner_(owner) { owner_.checkStarted(); }
    ~Checking() { owner_.checkEnded(); }
    Checking(const Checking&) = delete;
    Checking& operator=(const Checking&) = delete;

   private:
    IdleMemoryReturn& owner_;
  };

 private:
  void shutdown() override;
  void checkStarted();
  void checkEnded();
  void activity();
  void giveBack();

  boost::asio::steady_timer timer_;
  bool timerSet_ = false;
  bool shutDown_ = false;
  std::size_t running_ = 0;
  bool changedSinceGivenBack_ = false;  // an exchange with a check began or ended
  bool giveBackWhenIdle_ = false;  // the second has passed while checks ran
};

}  // namespace vellorin
