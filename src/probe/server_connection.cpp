#include "probe/server_connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "probe/wire_faults.hpp"
#include "probe/connection_options.hpp"
#include "probe/connect_gate.hpp"

namespace vellorin {

namespace asio = boost::asio;

// Each nonblocking call is driven in place: *_start, then while it asks for
// something, wait on the event loop and *_cont; then the watch forgets the
// socket if the call closed it. Most calls never wait, so a helper coroutine
// for this loop would cost more (a frame per call) than the loop itself.

ServerConnection::ServerConnection(const ConnectionSettings& settings, ServerSocketWatch& watch)
    : settings_(settings), mysql_(mysql_init(nullptr)), watch_(watch) {
  if (mysql_ == nullptr) return;
  // A constructor that throws runs no destructor: the handle goes here.
  bool applied = false;
  try {
    applied = applyConnectionOptions(mysql_, settings_).succeeded();
  } catch (...) {
    mysql_close(mysql_);
    throw;
  }
  if (!applied) {
    mysql_close(mysql_);
    mysql_ = nullptr;
  }
}

ServerConnection::~ServerConnection() {
  watch_.forget();
  if (mysql_ != nullptr) mysql_close(mysql_);
}

Failure ServerConnection::failure() const {
  if (refusedWait_) return *refusedWait_;
  reportWireFault(mysql_);
  return failureOf(mysql_);
}

// A wait that the loop could not start ends the library's call as timed
// out, the one way to end it; the step then fails with the refusal.
int ServerConnection::eventsOf(const Outcome<int>& waited) {
  if (waited) return *waited;
  if (!refusedWait_) refusedWait_ = waited.failure();
  return MYSQL_WAIT_TIMEOUT;
}

Failure failureOf(MYSQL* mysql) { return Failure{mysql_error(mysql), static_cast<int>(mysql_errno(mysql))}; }

asio::awaitable<Outcome<>> ServerConnection::connect() {
  // Waiting for a turn counts as part of connecting, under the same limit.
  const auto pass = co_await ConnectGate::of(co_await asio::this_coro::executor).enter(settings_.connectTimeout);
  if (!pass) co_return Failure{"no turn to connect came within the connect time limit"};
  MYSQL* connected = nullptr;
  int status = mysql_real_connect_start(&connected, mysql_, "localhost", settings_.user.c_str(),
                                        settings_.password.c_str(), nullptr, 0, settings_.socketPath.c_str(), 0);
  while (status != 0)
    status = mysql_real_connect_cont(&connected, mysql_, eventsOf(co_await watch_.wait(mysql_, status)));
  watch_.forgetIfGone(mysql_);
  if (connected == nullptr) co_return failure();
  co_return Outcome<>{};
}

asio::awaitable<Outcome<>> ServerConnection::ping() {
  int error = 0;
  int status = mysql_ping_start(&error, mysql_);
  while (status != 0) status = mysql_ping_cont(&error, mysql_, eventsOf(co_await watch_.wait(mysql_, status)));
  watch_.forgetIfGone(mysql_);
  if (error != 0) co_return failure();
  co_return Outcome<>{};
}

asio::awaitable<Outcome<>> ServerConnection::query(std::string_view text, ResultSet& result) {
  int error = 0;
  int status = mysql_real_query_start(&error, mysql_, text.data(), text.size());
  while (status != 0) status = mysql_real_query_cont(&error, mysql_, eventsOf(co_await watch_.wait(mysql_, status)));
  watch_.forgetIfGone(mysql_);
  if (error != 0) co_return failure();
  // Unbuffered: the rows are read one by one as the check steps through them.
  result.result_ = mysql_use_result(mysql_);
  result.mysql_ = mysql_;
  result.connection_ = this;
  if (result.result_ == nullptr) co_return failure();
  co_return Outcome<>{};
}

asio::awaitable<void> ServerConnection::close() {
  MYSQL* const mysql = std::exchange(mysql_, nullptr);
  int status = mysql_close_start(mysql);
  while (status != 0) status = mysql_close_cont(mysql, eventsOf(co_await watch_.wait(mysql, status)));
  // The handle and its socket are gone now: no forgetIfGone(), nothing to ask the library.
  watch_.forget();
}

ResultSet::~ResultSet() {
  if (result_ != nullptr) mysql_free_result(result_);
}

asio::awaitable<Outcome<>> ResultSet::readRows(RowHandler take) {
  for (;;) {
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, result_);
    while (status != 0) {
      const Outcome<int> waited = co_await connection_->watch_.wait(mysql_, status);
      status = mysql_fetch_row_cont(&row, result_, connection_->eventsOf(waited));
    }
    connection_->watch_.forgetIfGone(mysql_);
    if (row == nullptr) {
      // The rows end with no error, or with the one that ended them.
      if (mysql_errno(mysql_) == 0) co_return Outcome<>{};
      co_return connection_->failure();
    }
    if (!take(row, mysql_fetch_lengths(result_))) co_return Outcome<>{};
  }
}

asio::awaitable<void> ResultSet::release() {
  MYSQL_RES* const result = std::exchange(result_, nullptr);
  int status = mysql_free_result_start(result);
  while (status != 0) {
    const Outcome<int> waited = co_await connection_->watch_.wait(mysql_, status);
    status = mysql_free_result_cont(result, connection_->eventsOf(waited));
  }
  connection_->watch_.forgetIfGone(mysql_);
}

}  // namespace vellorin
