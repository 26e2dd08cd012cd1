#include "loop/readiness_watch.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

Outcome<> outcomeOf(const error_code& error) {
  if (!error) return {};
  return Failure{error.message(), error.value()};
}

// Hands the end of Asio's wait to the waiting coroutine as an Outcome,
// completing where the coroutine's own handler would: a handler of its own
// rather than a coroutine around the wait, which would cost a frame per wait.
template <class Handler>
struct OutcomeOfWait {
  Handler handler;
  void operator()(const error_code& error) { std::move(handler)(outcomeOf(error)); }
};

}  // namespace

}  // namespace vellorin

template <class Handler, class Executor>
struct boost::asio::associated_executor<vellorin::OutcomeOfWait<Handler>, Executor> {
  using type = boost::asio::associated_executor_t<Handler, Executor>;
  static type get(const vellorin::OutcomeOfWait<Handler>& wait, const Executor& executor = Executor()) noexcept {
    return boost::asio::get_associated_executor(wait.handler, executor);
  }
};

namespace vellorin {

ReadinessWatch::ReadinessWatch(const asio::any_io_executor& executor) : executor_(executor) {}

ReadinessWatch::~ReadinessWatch() { forget(); }

Outcome<> ReadinessWatch::watch(int fd) {
  forget();
  asio::posix::stream_descriptor& lent = lent_.emplace(executor_);
  error_code error;
  lent.assign(fd, error);
  if (error) {
    lent_.reset();
    return Failure{"epoll_ctl: " + error.message(), error.value()};
  }
  fd_ = fd;
  return {};
}

// release() takes the descriptor out of epoll and ends a wait in progress
// with operation_aborted, without closing it.
void ReadinessWatch::forget() {
  if (fd_ < 0) return;
  lent_->release();
  lent_.reset();
  fd_ = -1;
}

void ReadinessWatch::cancel() {
  if (fd_ < 0) return;
  error_code ignored;
  lent_->cancel(ignored);
}

asio::awaitable<Outcome<>> ReadinessWatch::ready(Direction direction) {
  auto start = [this, direction](auto handler) {
    OutcomeOfWait<decltype(handler)> completion{std::move(handler)};
    if (fd_ < 0) {
      asio::post(executor_, [completion = std::move(completion)]() mutable {
        std::move(completion)(error_code(asio::error::bad_descriptor));
      });
      return;
    }
    lent_->async_wait(direction == Direction::read ? asio::posix::stream_descriptor::wait_read
                                                   : asio::posix::stream_descriptor::wait_write,
                      std::move(completion));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome<>)>(start, asio::use_awaitable);
}

}  // namespace vellorin
