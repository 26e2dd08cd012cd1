// ReadinessWatch on Asio's public API (see readiness_watch.hpp): for the
// Boost versions whose reactor internals were not tested here, and as the
// second path the tests check. Each watched descriptor is lent to a
// posix::stream_descriptor, which is released, never closed, when the watch
// ends: the descriptor stays its owner's.
#include "loop/readiness_watch.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Descriptor = asio::posix::stream_descriptor;

Descriptor* descriptorOf(void* registration) { return static_cast<Descriptor*>(registration); }

}  // namespace

ReadinessWatch::ReadinessWatch(const asio::any_io_executor& executor) : executor_(executor) {}

ReadinessWatch::~ReadinessWatch() { forget(); }

Outcome<> ReadinessWatch::watch(int fd) {
  forget();
  auto descriptor = std::make_unique<Descriptor>(executor_);
  error_code error;
  descriptor->assign(fd, error);
  if (error) {
    descriptor->release();
    return Failure{"epoll_ctl: " + error.message(), error.value()};
  }
  registration_ = descriptor.release();
  fd_ = fd;
  return {};
}

void ReadinessWatch::forget() { stopWatching(false); }

void ReadinessWatch::forgetClosed() { stopWatching(true); }

// release() takes the descriptor out of epoll and ends a wait in progress
// with operation_aborted, without closing it. For a descriptor already
// closed, its epoll_ctl fails (EBADF) and does no harm: the number cannot
// have been reused in between, since nothing else runs on this thread.
void ReadinessWatch::stopWatching(bool) {
  if (fd_ < 0) return;
  const std::unique_ptr<Descriptor> descriptor(descriptorOf(registration_));
  descriptor->release();
  registration_ = nullptr;
  fd_ = -1;
}

void ReadinessWatch::cancel() {
  if (fd_ < 0) return;
  error_code ignored;
  descriptorOf(registration_)->cancel(ignored);
}

// Not a coroutine itself, as on the reactor path: one frame per wait, Asio's.
asio::awaitable<void> ReadinessWatch::ready(Direction direction, error_code& error) {
  auto token = asio::redirect_error(asio::use_awaitable, error);
  if (fd_ < 0) {
    auto failNow = [](auto handler, const asio::any_io_executor& executor) {
      asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(error_code(asio::error::bad_descriptor));
      });
    };
    return asio::async_initiate<decltype(token), void(error_code)>(failNow, token, executor_);
  }
  return descriptorOf(registration_)
      ->async_wait(direction == Direction::read ? Descriptor::wait_read : Descriptor::wait_write, token);
}

}  // namespace vellorin
