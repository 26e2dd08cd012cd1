#include "probe/server_socket_watch.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <utility>

#include "loop/readiness_watch.hpp"

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

// Holds the registration of the library's socket and the time limit of the
// wait in progress.
struct ServerSocketWatch::State {
  explicit State(const asio::any_io_executor& executor) : socket(executor), limit(executor) {}

  ReadinessWatch socket;  // the library's socket, or none
  asio::steady_timer limit;
  // A limit that passed as its wait ended completes after it: the count
  // tells it from the limit of the wait in progress.
  unsigned waits = 0;
  bool timedOut = false;
};

ServerSocketWatch::ServerSocketWatch() = default;

// The limit's completion holds the state until it runs: cancelling lets it
// run now.
ServerSocketWatch::~ServerSocketWatch() {
  forget();
  if (state_) state_->limit.cancel();
}

// Never closed here: the socket is the library's.
void ServerSocketWatch::forget() {
  if (state_) state_->socket.forget();
}

namespace {

// The handle's socket between calls, or -1 once its connection is over
// (net.pvio gone). The library is not asked then: Connector/C 3.1 answers
// from the connection it freed (a read of freed memory), since it keeps
// the last connect's pointer for connects still in progress.
int socketOf(MYSQL* mysql) { return mysql->net.pvio != nullptr ? static_cast<int>(mysql_get_socket(mysql)) : -1; }

}  // namespace

void ServerSocketWatch::forgetIfGone(MYSQL* mysql) {
  const int held = state_ ? state_->socket.descriptor() : -1;
  // Sockets are told apart by number: the library never closes and opens
  // its socket within one call (no reconnect, one server). The socket is
  // taken out of epoll here: that is rare (a broken connection), and right
  // whether or not the library has closed the socket yet.
  if (held >= 0 && held != socketOf(mysql)) forget();
}

asio::awaitable<Outcome<int>> ServerSocketWatch::wait(MYSQL* mysql, int wanted) {
  if (!state_) state_ = std::make_shared<State>(co_await asio::this_coro::executor);
  State* const state = state_.get();

  // Connector/C asks for one direction at a time: read, or write (with
  // "except") while connecting; never "except" alone.
  const auto [direction, readyEvent] = (wanted & MYSQL_WAIT_READ)
                                          ? std::pair{ReadinessWatch::Direction::read, MYSQL_WAIT_READ}
                                          : std::pair{ReadinessWatch::Direction::write, MYSQL_WAIT_WRITE};
  const bool socketWanted = (wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
  const bool timeoutWanted = (wanted & MYSQL_WAIT_TIMEOUT) != 0;
  const auto timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));

  const int fd = socketWanted ? static_cast<int>(mysql_get_socket(mysql)) : -1;
  if (fd != state->socket.descriptor()) {
    forget();
    // The loop refused the socket (out of memory, or of epoll watches):
    // nothing could end this wait.
    if (fd >= 0) {
      if (Outcome<> watched = state->socket.watch(fd); !watched)
        co_return Failure{"the event loop cannot watch the database server's socket: " + watched.failure().text,
                          watched.failure().code};
    }
  }

  if (state->socket.descriptor() < 0) {
    // Nothing to watch: let the library's own limit run out, or let it try
    // the socket and find its own error.
    if (timeoutWanted) {
      asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return int{MYSQL_WAIT_TIMEOUT};
    }
    co_return wanted;
  }

  state->timedOut = false;
  const unsigned thisWait = ++state->waits;
  if (timeoutWanted) {
    state->limit.expires_after(timeout);
    state->limit.async_wait([held = state_, thisWait](const error_code& error) {
      if (error || held->waits != thisWait) return;
      held->timedOut = true;
      held->socket.cancel();
    });
  }
  const Outcome<> ready = co_await state->socket.ready(direction);
  if (timeoutWanted) state->limit.cancel();
  // A socket that became ready as the limit passed still counts as ready.
  const bool limitPassed = !ready && ready.failure().code == ECANCELED && state->timedOut;
  co_return limitPassed ? int{MYSQL_WAIT_TIMEOUT} : readyEvent;
}

}  // namespace vellorin
