#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>

namespace vellorin {

// Gives the heap's free pages back to the system once no client has come
// for a while. A burst of checks leaves glibc's heap large and full of holes
// (the database library allocates tens of KiB per connection, between
// small blocks that live on); glibc keeps those pages, so a process that
// has seen a burst stays larger, and each new burst could leave it larger
// again. Trimming while clients keep coming would only make the heap grow
// back at once, so it waits for a quiet second.
class IdleMemoryReturn {
 public:
  explicit IdleMemoryReturn(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Counts a client from its arrival to its departure.
  class Client {
   public:
    explicit Client(IdleMemoryReturn& owner) : owner_(owner) { owner_.arrived(); }
    ~Client() { owner_.left(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

   private:
    IdleMemoryReturn& owner_;
  };

 private:
  void arrived();
  void left();
  void setTimer();
  void quietPeriodOver();

  boost::asio::steady_timer timer_;
  bool timerSet_ = false;
  std::size_t present_ = 0;
  std::size_t arrivals_ = 0;
  std::size_t arrivalsWhenSet_ = 0;
};

}  // namespace vellorin
