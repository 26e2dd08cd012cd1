#include "probe/mysql_async.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "loop/readiness_watch.hpp"

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

// The registration of the library's socket and the time limit of the wait in
// progress. The limit's handler may run after the connection is gone (it
// was already due when the wait ended), so it holds the state too.
struct ClientSocketWatchState {
  explicit ClientSocketWatchState(const asio::any_io_executor& executor) : socket(executor), limit(executor) {}

  ReadinessWatch socket;  // the library's socket, or none

  // One timer for all of a connection's waits. It is armed for the deadline
  // of the first wait and left alone while later waits begin: each wait's
  // deadline lies later, so when it fires it only needs re-arming for the
  // wait then in progress, if any. Re-arming it at every wait would cost a
  // system call each time.
  asio::steady_timer limit;
  bool limitArmed = false;
  bool waiting = false;
  bool timedOut = false;
  std::chrono::steady_clock::time_point deadline;
};

namespace {

using State = std::shared_ptr<ClientSocketWatchState>;

constexpr auto noDeadline = std::chrono::steady_clock::time_point::max();

void armLimit(const State& state) {
  state->limit.expires_at(state->deadline);
  state->limitArmed = true;
  state->limit.async_wait([state](const error_code& error) {
    // Cancelled: re-armed for an earlier deadline, or the connection is done.
    if (error) return;
    state->limitArmed = false;
    // Between waits, or in a wait without a limit: the next limited wait arms it again.
    if (!state->waiting || state->deadline == noDeadline) return;
    if (std::chrono::steady_clock::now() < state->deadline) return armLimit(state);
    state->timedOut = true;
    state->socket.cancel();
  });
}

}  // namespace

ClientSocketWatch::ClientSocketWatch() = default;

ClientSocketWatch::~ClientSocketWatch() {
  release();
  if (state_) state_->limit.cancel();
}

// Never closed here: the socket is the library's.
void ClientSocketWatch::release() {
  if (state_) state_->socket.forget(false);
}

void ClientSocketWatch::releaseClosed() {
  if (state_) state_->socket.forget(true);
}

void ClientSocketWatch::follow(MYSQL* mysql) {
  const int held = state_ ? state_->socket.descriptor() : -1;
  // Removed from epoll by hand: rare (a broken connection), and right
  // whether or not the library has closed the socket yet.
  if (held >= 0 && held != static_cast<int>(mysql_get_socket(mysql))) release();
}

asio::awaitable<int> ClientSocketWatch::wait(MYSQL* mysql, int wanted) {
  if (!state_) state_ = std::make_shared<ClientSocketWatchState>(co_await asio::this_coro::executor);
  State state = state_;

  // Connector/C asks for one direction at a time: read, or write (with
  // "except") while connecting.
  const auto [direction, readyEvent] = (wanted & MYSQL_WAIT_READ)
                                          ? std::pair{ReadinessWatch::Direction::read, MYSQL_WAIT_READ}
                                          : std::pair{ReadinessWatch::Direction::write, MYSQL_WAIT_WRITE};
  const bool socketWanted = (wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
  const bool timeoutWanted = (wanted & MYSQL_WAIT_TIMEOUT) != 0;
  const auto timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));

  const int fd = socketWanted ? static_cast<int>(mysql_get_socket(mysql)) : -1;
  if (fd != state->socket.descriptor()) {
    release();
    if (fd >= 0) state->socket.watch(fd);
  }

  if (state->socket.descriptor() < 0) {
    // Nothing to watch: let the library's own limit run out, or let it try
    // the socket and find its own error.
    if (timeoutWanted) {
      asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return MYSQL_WAIT_TIMEOUT;
    }
    co_return wanted;
  }

  state->timedOut = false;
  state->deadline = timeoutWanted ? std::chrono::steady_clock::now() + timeout : noDeadline;
  if (timeoutWanted && (!state->limitArmed || state->limit.expiry() > state->deadline)) armLimit(state);
  state->waiting = true;
  const error_code error = co_await state->socket.ready(direction);
  state->waiting = false;
  // A socket that became ready as the limit passed still counts as ready.
  co_return error == asio::error::operation_aborted && state->timedOut ? MYSQL_WAIT_TIMEOUT : readyEvent;
}

}  // namespace vellorin
