#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "probe/galera_check.hpp"
#include "probe/node_state.hpp"
#include "probe/server_connection.hpp"

namespace vellorin {

// The steps of one check, in order. The first connection logs in and pings;
// the second logs in again and reads the replication state.
enum class CheckStep { firstConnect, ping, secondConnect, query, rows };

// What the service's checks tell as they go: nothing. Every member is empty
// and inline, so the service's instantiation of the steps compiles to the
// same work as without an observer. vellorin-check passes one that records.
struct NoCheckObserver {
  void stepStarted(CheckStep) {}
  // `mysql` is the step's handle (null when the library refused the
  // settings); its error, if any, is still there to read.
  void stepEnded(CheckStep, MYSQL*, bool) {}
  // Every row of the status query, before the verdict reads it.
  void rowRead(MYSQL_ROW, const unsigned long*) {}
  // How many columns the status query's answer has.
  void resultShape(unsigned int) {}
};

namespace check_steps {

// Opens a fresh connection, runs `step` on it, and closes it on every way out.
// `stepName`, when given, is told around `step`; a step that tells its own
// parts has none. (No wrapping coroutine: that would cost the service a frame.)
template <class Observer, class Step>
boost::asio::awaitable<bool> withFreshConnection(const ConnectionSettings& settings, ServerSocketWatch& watch,
                                                 Observer& observer, CheckStep connectStep,
                                                 std::optional<CheckStep> stepName, Step step) {
  ServerConnection connection(settings, watch);
  observer.stepStarted(connectStep);
  if (!connection.prepared()) {
    observer.stepEnded(connectStep, nullptr, false);
    co_return false;
  }
  bool succeeded = co_await connection.connect();
  observer.stepEnded(connectStep, connection.handle(), succeeded);
  if (succeeded) {
    if (stepName) observer.stepStarted(*stepName);
    succeeded = co_await step(connection);
    if (stepName) observer.stepEnded(*stepName, connection.handle(), succeeded);
  }
  co_await connection.close();
  co_return succeeded;
}

// Reads the status rows and gives the verdict; the result set is released
// before the caller closes the connection.
template <class Observer>
boost::asio::awaitable<bool> nodeIsHealthy(ServerConnection& connection, Observer& observer) {
  ResultSet rows;
  observer.stepStarted(CheckStep::query);
  const bool answered = co_await connection.query(nodeStateQuery, rows);
  observer.stepEnded(CheckStep::query, connection.handle(), answered);
  if (!answered) co_return false;

  // One reference is all the row callback captures, so that std::function
  // keeps it inline: three would cost the service an allocation per check.
  struct RowSink {
    Observer& observer;
    NodeStateReading reading;
    bool complete = true;  // no NULL where a name or value belongs
  } sink{observer, {}, true};
  observer.resultShape(rows.columnCount());
  bool readable = rows.columnCount() == 2;
  if (readable) {
    observer.stepStarted(CheckStep::rows);
    readable = co_await rows.readRows([&sink](MYSQL_ROW row, const unsigned long* lengths) {
      sink.observer.rowRead(row, lengths);
      sink.complete = row[0] != nullptr && row[1] != nullptr;
      if (sink.complete) sink.reading.record({row[0], lengths[0]}, {row[1], lengths[1]});
      return sink.complete;
    });
    observer.stepEnded(CheckStep::rows, connection.handle(), readable);
  }
  readable = readable && sink.complete;
  co_await rows.release();
  co_return readable && sink.reading.healthy();
}

}  // namespace check_steps

// One check, step by step, told to `observer`: whether the node may take
// traffic. Exceptions escape; checkGaleraOnce turns them into a failure.
template <class Observer>
boost::asio::awaitable<bool> runGaleraCheck(const ConnectionSettings& settings, Observer& observer) {
  // Two successive connections, never two at once and none reused: the
  // first proves the server takes a login and answers a ping, the second
  // reads the replication state.
  ServerSocketWatch watch;
  const auto ping = [](ServerConnection& connection) { return connection.ping(); };
  const auto readState = [&observer](ServerConnection& connection) {
    return check_steps::nodeIsHealthy(connection, observer);
  };
  // Spelled out: g++ 12 evaluates both operands of `co_return co_await a && co_await b`.
  bool healthy = co_await check_steps::withFreshConnection(settings, watch, observer, CheckStep::firstConnect,
                                                           CheckStep::ping, ping);
  if (healthy)
    healthy = co_await check_steps::withFreshConnection(settings, watch, observer, CheckStep::secondConnect,
                                                        std::nullopt, readState);
  co_return healthy;
}

}  // namespace vellorin
