#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>

namespace vellorin {

// Gives the heap's free pages back to the system once the service has been
// quiet for a second: no client came and no exchange ended. A burst of
// checks leaves glibc's heap large and full of holes (the database library
// allocates tens of KiB per connection, between small blocks that live on);
// glibc keeps those pages, so a process that has seen a burst stays larger,
// and each new burst could leave it larger again. Trimming while clients
// keep coming would only make the heap grow back at once. Clients that are
// only connected, sending nothing, do not count: they use no heap to speak of.
//
// There is one per event loop, as an Asio service, so that it outlives every
// exchange on the loop.
class IdleMemoryReturn : public boost::asio::execution_context::service {
 public:
  static IdleMemoryReturn& of(const boost::asio::any_io_executor& executor);

  explicit IdleMemoryReturn(boost::asio::io_context& loop);
  inline static boost::asio::execution_context::id id;

  // Marks an exchange's start and end as activity.
  class Presence {
   public:
    explicit Presence(IdleMemoryReturn& owner) : owner_(owner) { owner_.activity(); }
    ~Presence() { owner_.activity(); }
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

   private:
    IdleMemoryReturn& owner_;
  };

 private:
  void shutdown() override;
  void activity();
  void setTimer();

  boost::asio::steady_timer timer_;
  bool timerSet_ = false;
  bool shutDown_ = false;
  std::size_t activities_ = 0;
  std::size_t activitiesWhenSet_ = 0;
};

}  // namespace vellorin
