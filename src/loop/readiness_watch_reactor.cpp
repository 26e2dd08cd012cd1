#include "loop/readiness_watch.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <type_traits>
#include <utility>

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

// The edge-triggered behaviour relied on below is the epoll reactor's.
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>);

namespace {

// A wait as the reactor's operation. The reactor looks at a new operation
// at once ("speculatively") and again whenever epoll reports the descriptor;
// the look made while it is being started is answered "not yet" without a
// system call, since the caller has just seen the descriptor not ready, and
// starting a speculative read leaves the epoll registration alone. Every
// later look means epoll has reported the descriptor: the wait is over
// (the caller finds out whether it is really ready).
template <class Handler, class IoExecutor>
class ReadinessOperation : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadinessOperation);

  ReadinessOperation(Handler& handler, const IoExecutor& ioExecutor)
      : reactor_op(error_code(), &ReadinessOperation::perform, &ReadinessOperation::complete),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

  static status perform(reactor_op* base) { return static_cast<ReadinessOperation*>(base)->started_ ? done : not_done; }

  // Called once the reactor has taken the operation.
  void started() { started_ = true; }

  // As Asio's own wait operations complete.
  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    auto* self = static_cast<ReadinessOperation*>(base);
    ptr p = {asio::detail::addressof(self->handler_), self, self};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(self->work_));
    asio::detail::binder1<Handler, error_code> handler(self->handler_, self->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  bool started_ = false;
};

asio::detail::reactor& reactorOf(const asio::any_io_executor& executor) {
  return asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context));
}

}  // namespace

ReadinessWatch::ReadinessWatch(const asio::any_io_executor& executor)
    : executor_(executor), reactor_(reactorOf(executor)) {}

ReadinessWatch::~ReadinessWatch() { forget(); }

bool ReadinessWatch::watch(int fd) {
  forget();
  if (const int error = reactor_.register_descriptor(fd, registration_); error != 0) {
    reactor_.cleanup_descriptor_data(registration_);
    registration_ = nullptr;
    errno = error;
    return false;
  }
  fd_ = fd;
  return true;
}

void ReadinessWatch::forget() { stopWatching(false); }

void ReadinessWatch::forgetClosed() { stopWatching(true); }

void ReadinessWatch::stopWatching(bool descriptorClosed) {
  if (fd_ < 0) return;
  reactor_.deregister_descriptor(fd_, registration_, descriptorClosed);
  reactor_.cleanup_descriptor_data(registration_);
  registration_ = nullptr;
  fd_ = -1;
}

void ReadinessWatch::cancel() {
  if (fd_ >= 0) reactor_.cancel_ops(fd_, registration_);
}

// Not a coroutine itself: the wait costs Asio's one frame for the operation, not two.
asio::awaitable<void> ReadinessWatch::ready(Direction direction, error_code& error) {
  const int operationType =
      direction == Direction::read ? asio::detail::reactor::read_op : asio::detail::reactor::write_op;
  auto start = [this, operationType](auto handler) {
    using Operation = ReadinessOperation<decltype(handler), asio::any_io_executor>;
    typename Operation::ptr p = {asio::detail::addressof(handler), Operation::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Operation(handler, executor_);
    if (fd_ < 0) {
      p.p->ec_ = asio::error::bad_descriptor;
      reactor_.post_immediate_completion(p.p, false);
    } else {
      reactor_.start_op(operationType, fd_, registration_, p.p, false, true);
    }
    p.p->started();  // not run yet: completions run only from the loop
    p.v = p.p = nullptr;
  };
  auto token = asio::redirect_error(asio::use_awaitable, error);
  return asio::async_initiate<decltype(token), void(error_code)>(start, token);
}

}  // namespace vellorin
