// ReadinessWatch on Asio's epoll reactor itself (see readiness_watch.hpp):
// built only with the Boost versions it was tested with
// (cmake/asio_reactor.cmake).
#include "loop/readiness_watch.hpp"

// io_context.hpp first: from Boost 1.90 on, detail/reactor.hpp included
// first reaches the scheduler's code, which needs the reactor, before the
// reactor is declared.
#include <boost/asio/io_context.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

// The edge-triggered behaviour relied on below is the epoll reactor's.
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>, "the epoll reactor");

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

using Reactor = asio::detail::reactor;
using Registration = Reactor::per_descriptor_data;
static_assert(std::is_pointer_v<Registration>, "kept in the header as a void*");

// The loop polls epoll only once an I/O service has asked for it (as Asio's
// own services do when they are made); a loop whose only waits are these
// would otherwise never look.
Reactor& reactorOf(const asio::any_io_executor& executor) {
  Reactor& loopReactor = asio::use_service<Reactor>(asio::query(executor, asio::execution::context));
  loopReactor.init_task();
  return loopReactor;
}

Reactor& reactor(void* loop) { return *static_cast<Reactor*>(loop); }

}  // namespace

ReadinessWatch::ReadinessWatch(const asio::any_io_executor& executor)
    : executor_(executor), loop_(&reactorOf(executor)) {}

ReadinessWatch::~ReadinessWatch() { forget(); }

Outcome<> ReadinessWatch::watch(int fd) {
  forget();
  auto registration = static_cast<Registration>(registration_);
  if (const int error = reactor(loop_).register_descriptor(fd, registration); error != 0) {
    reactor(loop_).cleanup_descriptor_data(registration);
    registration_ = nullptr;
    return Failure{"epoll_ctl: " + error_code(error, asio::error::get_system_category()).message(), error};
  }
  registration_ = registration;
  fd_ = fd;
  return {};
}

void ReadinessWatch::forget() { stopWatching(false); }

void ReadinessWatch::forgetClosed() { stopWatching(true); }

void ReadinessWatch::stopWatching(bool descriptorClosed) {
  if (fd_ < 0) return;
  auto registration = static_cast<Registration>(registration_);
  reactor(loop_).deregister_descriptor(fd_, registration, descriptorClosed);
  reactor(loop_).cleanup_descriptor_data(registration);
  registration_ = nullptr;
  fd_ = -1;
}

void ReadinessWatch::cancel() {
  auto registration = static_cast<Registration>(registration_);
  if (fd_ >= 0) reactor(loop_).cancel_ops(fd_, registration);
}

// Not a coroutine itself: the wait costs Asio's one frame for the operation, not two.
asio::awaitable<void> ReadinessWatch::ready(Direction direction, error_code& error) {
  const int operationType = direction == Direction::read ? Reactor::read_op : Reactor::write_op;
  auto start = [this, operationType](auto handler) {
    using Operation = ReadinessOperation<decltype(handler), asio::any_io_executor>;
    typename Operation::ptr p = {asio::detail::addressof(handler), Operation::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Operation(handler, executor_);
    if (fd_ < 0) {
      p.p->ec_ = asio::error::bad_descriptor;
      reactor(loop_).post_immediate_completion(p.p, false);
    } else {
      auto registration = static_cast<Registration>(registration_);
      reactor(loop_).start_op(operationType, fd_, registration, p.p, false, true);
    }
    p.p->started();  // not run yet: completions run only from the loop
    p.v = p.p = nullptr;
  };
  auto token = asio::redirect_error(asio::use_awaitable, error);
  return asio::async_initiate<decltype(token), void(error_code)>(start, token);
}

}  // namespace vellorin
