#include "probe/mysql_async.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vellorin {

namespace asio = boost::asio;

namespace {

// Lends the library's socket to the reactor for one wait. The library may
// close the socket inside its next call, so the registration must not outlive
// the wait, and the descriptor is never closed by us.
class BorrowedSocket {
 public:
  BorrowedSocket(const asio::any_io_executor& executor, int fd) : descriptor_(executor) {
    boost::system::error_code ignored;
    descriptor_.assign(fd, ignored);
  }
  ~BorrowedSocket() {
    if (descriptor_.is_open()) descriptor_.release();
  }
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;

  bool usable() const { return descriptor_.is_open(); }
  asio::posix::stream_descriptor& descriptor() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

asio::awaitable<int> awaitClientEvents(MYSQL* mysql, int wanted) {
  const auto executor = co_await asio::this_coro::executor;

  // Connector/C asks for one direction at a time: read, or write (with
  // "except") while connecting.
  const auto [waitType, readyEvent] =
      (wanted & MYSQL_WAIT_READ)    ? std::pair{asio::posix::descriptor_base::wait_read, MYSQL_WAIT_READ}
      : (wanted & MYSQL_WAIT_WRITE) ? std::pair{asio::posix::descriptor_base::wait_write, MYSQL_WAIT_WRITE}
                                    : std::pair{asio::posix::descriptor_base::wait_error, MYSQL_WAIT_EXCEPT};
  const bool socketWanted = (wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
  const bool timeoutWanted = (wanted & MYSQL_WAIT_TIMEOUT) != 0;

  BorrowedSocket socket(executor, socketWanted ? mysql_get_socket(mysql) : -1);
  boost::system::error_code ignored;

  if (!socket.usable()) {
    // Nothing to watch: let the library's own limit run out, or let it try
    // the socket and find its own error.
    if (timeoutWanted) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return MYSQL_WAIT_TIMEOUT;
    }
    co_return wanted;
  }

  if (!timeoutWanted) {
    co_await socket.descriptor().async_wait(waitType, asio::redirect_error(asio::use_awaitable, ignored));
    co_return readyEvent;
  }

  asio::steady_timer timer(executor, std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
  const auto [order, socketError, timerError] =
      co_await asio::experimental::make_parallel_group(socket.descriptor().async_wait(waitType, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)socketError;
  (void)timerError;
  co_return order[0] == 0 ? readyEvent : MYSQL_WAIT_TIMEOUT;
}

}  // namespace vellorin
