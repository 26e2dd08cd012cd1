#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "probe/drain_file.hpp"
#include "probe/galera_check.hpp"
#include "probe/node_state.hpp"
#include "probe/server_connection.hpp"

namespace vellorin {

// The steps of one check, in order. The first connection logs in and pings;
// the second logs in again and reads the replication state (and a donor's
// variables, when an operator keeps donors in).
enum class CheckStep { firstConnect, ping, secondConnect, query, rows, donorQuery, donorRows };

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
  // A donor's variables, when they were asked for; `read` is false when the
  // query or its rows failed.
  void donorJudged(const DonorReading&, bool /*read*/) {}
  // The drain file, when one is set and the node could otherwise serve.
  void drainLooked(const DrainFileLook&) {}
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

// Sends `statement` and reads its name and value rows into `reading`; the
// result set is released before the caller closes the connection. Rows of
// the status query are also told to the observer as they come.
template <CheckStep queryStep, class Observer, class Reading>
boost::asio::awaitable<bool> readNameValueRows(ServerConnection& connection, Observer& observer,
                                               std::string_view statement, Reading& reading) {
  constexpr bool statusRows = queryStep == CheckStep::query;
  constexpr CheckStep rowsStep = statusRows ? CheckStep::rows : CheckStep::donorRows;
  ResultSet rows;
  observer.stepStarted(queryStep);
  const bool answered = co_await connection.query(statement, rows);
  observer.stepEnded(queryStep, connection.handle(), answered);
  if (!answered) co_return false;

  // One reference is all the row callback captures, so that std::function
  // keeps it inline: more would cost the service an allocation per check.
  struct RowSink {
    Observer& observer;
    Reading& reading;
    bool complete = true;  // no NULL where a name or value belongs
  } sink{observer, reading, true};
  if constexpr (statusRows) observer.resultShape(rows.columnCount());
  bool readable = rows.columnCount() == 2;
  if (readable) {
    observer.stepStarted(rowsStep);
    readable = co_await rows.readRows([&sink](MYSQL_ROW row, const unsigned long* lengths) {
      if constexpr (statusRows) sink.observer.rowRead(row, lengths);
      sink.complete = row[0] != nullptr && row[1] != nullptr;
      if (sink.complete) sink.reading.record({row[0], lengths[0]}, {row[1], lengths[1]});
      return sink.complete;
    });
    observer.stepEnded(rowsStep, connection.handle(), readable);
  }
  readable = readable && sink.complete;
  co_await rows.release();
  co_return readable;
}

// Reads the status rows and says whether the node may take traffic: it is
// Synced, or it is a donor that an operator keeps in and whose own
// variables, read only then, show a transfer that leaves it writable.
template <class Observer>
boost::asio::awaitable<bool> nodeMayServe(ServerConnection& connection, Observer& observer,
                                          const ConnectionSettings& settings) {
  NodeStateReading state;
  if (!co_await readNameValueRows<CheckStep::query>(connection, observer, nodeStateQuery, state)) co_return false;
  if (state.healthy()) co_return true;
  if (!settings.availableWhenDonor || !state.desyncedInPrimary()) co_return false;
  DonorReading donor;
  const bool read = co_await readNameValueRows<CheckStep::donorQuery>(connection, observer, donorStateQuery, donor);
  observer.donorJudged(donor, read);
  co_return read && donor.verdict() == DonorVerdict::keptIn;
}

}  // namespace check_steps

// One check, step by step, told to `observer`: whether the node may take
// traffic, or could but is drained. Exceptions escape; checkGaleraOnce turns
// them into a failure.
template <class Observer>
boost::asio::awaitable<NodeVerdict> runGaleraCheck(const ConnectionSettings& settings, Observer& observer) {
  // Two successive connections, never two at once and none reused: the
  // first proves the server takes a login and answers a ping, the second
  // reads the replication state.
  ServerSocketWatch watch;
  const auto ping = [](ServerConnection& connection) { return connection.ping(); };
  const auto readState = [&observer, &settings](ServerConnection& connection) {
    return check_steps::nodeMayServe(connection, observer, settings);
  };
  // Spelled out: g++ 12 evaluates both operands of `co_return co_await a && co_await b`.
  bool healthy = co_await check_steps::withFreshConnection(settings, watch, observer, CheckStep::firstConnect,
                                                           CheckStep::ping, ping);
  if (healthy)
    healthy = co_await check_steps::withFreshConnection(settings, watch, observer, CheckStep::secondConnect,
                                                        std::nullopt, readState);
  if (!healthy) co_return NodeVerdict::outOfService;
  // Looked at last, so that the answer follows the file as closely as it can.
  if (settings.drainFile.empty()) co_return NodeVerdict::inService;
  const DrainFileLook drain = lookAtDrainFile(settings.drainFile);
  observer.drainLooked(drain);
  co_return drain.state == DrainFileLook::State::present ? NodeVerdict::drained : NodeVerdict::inService;
}

}  // namespace vellorin
