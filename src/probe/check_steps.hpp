#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <type_traits>

#include "probe/drain_file.hpp"
#include "probe/galera_check.hpp"
#include "probe/node_state.hpp"
#include "probe/server_connection.hpp"

namespace vellorin {

// The steps of one check, in order. The first connection logs in and pings;
// the second logs in again and reads the replication state (and a donor's
// variables, when an operator keeps donors in).
enum class CheckStep { firstConnect, ping, secondConnect, query, rows, donorQuery, donorRows };

// How the answer to a name and value query looked; told to the observer
// only when the query gave a result set.
struct RowsShape {
  unsigned int columns = 0;
  bool nullInRow = false;  // a NULL where a name or value belongs
  bool readable() const { return columns == 2 && !nullInRow; }
};

// What a check tells as it goes, to whoever watches it: vellorin-check
// records it all, the service nothing.
template <class Observer>
concept CheckObserver = requires(Observer& observer, CheckStep step, MYSQL* mysql, bool succeeded,
                                 const NodeStateReading& state, const RowsShape& shape, const DonorReading& donor,
                                 const DrainFileLook& drain) {
  observer.stepStarted(step);
  // `mysql` is the step's handle (null when the library refused the
  // settings); its error, if any, is still there to read.
  observer.stepEnded(step, mysql, succeeded);
  // The status rows as the verdict read them, whole or not.
  observer.statusRead(state, shape);
  // A donor's variables, when they were asked for; `succeeded` is false when
  // the query or its rows failed.
  observer.donorJudged(donor, succeeded);
  // The drain file, when one is set and the node could otherwise serve.
  observer.drainLooked(drain);
};

// The service's observer: stateless, and every member an empty inline
// function, so that its instantiation of the steps is the same code as
// steps that tell nobody.
struct NoCheckObserver {
  void stepStarted(CheckStep) {}
  void stepEnded(CheckStep, MYSQL*, bool) {}
  void statusRead(const NodeStateReading&, const RowsShape&) {}
  void donorJudged(const DonorReading&, bool) {}
  void drainLooked(const DrainFileLook&) {}
};
static_assert(CheckObserver<NoCheckObserver> && std::is_empty_v<NoCheckObserver>);

namespace check_steps {

// Opens a fresh connection, runs `step` on it, and closes it on every way out.
// `stepName`, when given, is told around `step`; a step that tells its own
// parts has none. (No wrapping coroutine: that would cost the service a frame.)
template <CheckObserver Observer, class Step>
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

// Sends `statement` and reads its name and value rows into `reading`, and
// their shape into `shape`; the result set is released before the caller
// closes the connection. True when the rows are all there and readable.
template <CheckStep queryStep, CheckObserver Observer, class Reading>
boost::asio::awaitable<bool> readNameValueRows(ServerConnection& connection, Observer& observer,
                                               std::string_view statement, Reading& reading,
                                               std::optional<RowsShape>& shape) {
  constexpr CheckStep rowsStep = queryStep == CheckStep::query ? CheckStep::rows : CheckStep::donorRows;
  ResultSet rows;
  observer.stepStarted(queryStep);
  const bool answered = co_await connection.query(statement, rows);
  observer.stepEnded(queryStep, connection.handle(), answered);
  if (!answered) co_return false;

  shape.emplace().columns = rows.columnCount();
  bool readable = shape->readable();
  if (readable) {
    observer.stepStarted(rowsStep);
    auto take = [&reading, &shape](MYSQL_ROW row, const unsigned long* lengths) {
      shape->nullInRow = row[0] == nullptr || row[1] == nullptr;
      if (!shape->nullInRow) reading.record({row[0], lengths[0]}, {row[1], lengths[1]});
      return !shape->nullInRow;
    };
    readable = co_await rows.readRows(take);
    observer.stepEnded(rowsStep, connection.handle(), readable);
  }
  readable = readable && shape->readable();
  co_await rows.release();
  co_return readable;
}

// Reads the status rows and says whether the node may take traffic: it is
// Synced, or it is a donor that an operator keeps in and whose own
// variables, read only then, show a transfer that leaves it writable.
template <CheckObserver Observer>
boost::asio::awaitable<bool> nodeMayServe(ServerConnection& connection, Observer& observer,
                                          const ConnectionSettings& settings) {
  NodeStateReading state;
  std::optional<RowsShape> shape;
  const bool read = co_await readNameValueRows<CheckStep::query>(connection, observer, nodeStateQuery, state, shape);
  if (shape) observer.statusRead(state, *shape);
  if (!read) co_return false;
  if (state.healthy()) co_return true;
  if (!settings.availableWhenDonor || !state.desyncedInPrimary()) co_return false;
  DonorReading donor;
  std::optional<RowsShape> donorShape;
  const bool donorRead =
      co_await readNameValueRows<CheckStep::donorQuery>(connection, observer, donorStateQuery, donor, donorShape);
  observer.donorJudged(donor, donorRead);
  co_return donorRead && donor.verdict() == DonorVerdict::keptIn;
}

}  // namespace check_steps

// One check, step by step, told to `observer`: whether the node may take
// traffic, or could but is drained. Exceptions escape; checkGaleraOnce turns
// them into a failure.
template <CheckObserver Observer>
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
