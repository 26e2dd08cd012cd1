#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <type_traits>

#include "probe/client_error_codes.hpp"
#include "probe/drain_file.hpp"
#include "probe/node_state.hpp"
#include "probe/purpose.hpp"
#include "probe/server_connection.hpp"
#include "probe/state_transfer.hpp"
#include "probe/verdict.hpp"

namespace vellorin {

// The steps of one check, in order. The first connection logs in and pings;
// the second logs in again and reads the replication state (and a donor's
// variables, when an operator keeps donors in, and the server's switches,
// when the answer depends on them). A liveness check only connects.
enum class CheckStep { firstConnect, ping, secondConnect, query, rows, donorQuery, donorRows, switchesQuery, switchesRows };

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
concept CheckObserver = requires(Observer& observer, CheckStep step, MYSQL* mysql, const Outcome<>& outcome,
                                 bool succeeded, const NodeStateReading& state, const RowsShape& shape, const DonorReading& donor,
                                 QueueStanding queue, const ServerSwitchesReading& switches,
                                 const Outcome<DrainFileLook>& drain, const Outcome<TransferLook>& transfer) {
  observer.stepStarted(step);
  // `mysql` is the step's handle (null when the library refused the
  // settings), for the server's version after a login.
  observer.stepEnded(step, mysql, outcome);
  // The status rows as the verdict read them, whole or not.
  observer.statusRead(state, shape);
  // A donor's variables, when they were asked for; `succeeded` is false when
  // the query or its rows failed.
  observer.donorJudged(donor, succeeded);
  // The receive queue against the operator's limit, when one is set and the
  // node could otherwise serve.
  observer.queueJudged(queue);
  // The server's switches, when the answer depends on them; `succeeded` as above.
  observer.switchesJudged(switches, succeeded);
  // The drain file, when one is set and the node could otherwise serve.
  observer.drainLooked(drain);
  // The data directory, when a liveness check found no server answering.
  observer.transferLooked(transfer);
};

// The service's observer: stateless, and every member an empty inline
// function, so that its instantiation of the steps is the same code as
// steps that tell nobody.
struct NoCheckObserver {
  void stepStarted(CheckStep) {}
  void stepEnded(CheckStep, MYSQL*, const Outcome<>&) {}
  void statusRead(const NodeStateReading&, const RowsShape&) {}
  void donorJudged(const DonorReading&, bool) {}
  void queueJudged(QueueStanding) {}
  void switchesJudged(const ServerSwitchesReading&, bool) {}
  void drainLooked(const Outcome<DrainFileLook>&) {}
  void transferLooked(const Outcome<TransferLook>&) {}
};
static_assert(CheckObserver<NoCheckObserver> && std::is_empty_v<NoCheckObserver>);

namespace check_steps {

// What a step is told when the library refused a connection's settings.
inline Failure settingsRefused() { return Failure{"the database client library refused the connection's settings"}; }

// A step that is one call of the connection, told to the observer under its name.
template <class Call>
struct OneCall {
  CheckStep name;
  Call call;  // ServerConnection& -> awaitable<Outcome<>>
};

template <class Step>
inline constexpr bool isOneCall = false;
template <class Call>
inline constexpr bool isOneCall<OneCall<Call>> = true;

// Opens a fresh connection, runs `step` on it, and closes it on every way out.
// `step` is OneCall, told here; or a step that tells its own parts and gives
// whether the node passed. (No wrapping coroutine: that would cost the
// service a frame.)
template <CheckObserver Observer, class Step>
boost::asio::awaitable<bool> withFreshConnection(const ConnectionSettings& settings, ServerSocketWatch& watch,
                                                 Observer& observer, CheckStep connectStep, Step step) {
  ServerConnection connection(settings, watch);
  observer.stepStarted(connectStep);
  if (!connection.prepared()) {
    observer.stepEnded(connectStep, nullptr, settingsRefused());
    co_return false;
  }
  const Outcome<> connected = co_await connection.connect();
  observer.stepEnded(connectStep, connection.handle(), connected);
  bool passed = connected.succeeded();
  if (passed) {
    if constexpr (isOneCall<Step>) {
      observer.stepStarted(step.name);
      const Outcome<> done = co_await step.call(connection);
      observer.stepEnded(step.name, connection.handle(), done);
      passed = done.succeeded();
    } else {
      passed = co_await step(connection);
    }
  }
  co_await connection.close();
  co_return passed;
}

// Sends `statement` and reads its name and value rows into `reading`, and
// their shape into `shape`; the result set is released before the caller
// closes the connection. True when the rows are all there and readable.
template <CheckStep queryStep, CheckObserver Observer, class Reading>
boost::asio::awaitable<bool> readNameValueRows(ServerConnection& connection, Observer& observer,
                                               std::string_view statement, Reading& reading,
                                               std::optional<RowsShape>& shape) {
  static_assert(queryStep == CheckStep::query || queryStep == CheckStep::donorQuery ||
                queryStep == CheckStep::switchesQuery);
  // Each query's rows step follows it.
  constexpr auto rowsStep = static_cast<CheckStep>(static_cast<int>(queryStep) + 1);
  ResultSet rows;
  observer.stepStarted(queryStep);
  const Outcome<> answered = co_await connection.query(statement, rows);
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
    const Outcome<> read = co_await rows.readRows(take);
    observer.stepEnded(rowsStep, connection.handle(), read);
    readable = read.succeeded();
  }
  readable = readable && shape->readable();
  co_await rows.release();
  co_return readable;
}

// Whether the server's switches decide this answer: rejecting queries
// for a writer, or for every asker when the operator says so; read-only
// for a writer alone.
struct SwitchesThatMatter {
  bool rejecting = false;
  bool readOnly = false;
  bool any() const { return rejecting || readOnly; }
};
constexpr SwitchesThatMatter switchesThatMatter(const ConnectionSettings& settings, Purpose purpose) {
  return {settings.outWhenRejecting || purpose == Purpose::write, purpose == Purpose::write};
}

// Reads a Donor/Desynced node's own variables: whether an operator keeps it
// in as a donor whose transfer leaves it writable.
template <CheckObserver Observer>
boost::asio::awaitable<bool> donorKeptIn(ServerConnection& connection, Observer& observer) {
  DonorReading donor;
  std::optional<RowsShape> shape;
  const bool read =
      co_await readNameValueRows<CheckStep::donorQuery>(connection, observer, donorStateQuery, donor, shape);
  observer.donorJudged(donor, read);
  co_return read && donor.standing() == DonorStanding::keptIn;
}

// Reads the status rows and says whether the node may take traffic for
// `purpose`: it is Synced, or it is a donor that an operator keeps in and
// whose own variables, read only then, show a transfer that leaves it
// writable; its receive queue within the operator's limit, when one is
// set; and its server's switches letting clients in, when they matter.
// Each further statement is sent only when everything before it passed.
template <CheckObserver Observer>
boost::asio::awaitable<bool> nodeMayServe(ServerConnection& connection, Observer& observer,
                                          const ConnectionSettings& settings, Purpose purpose) {
  NodeStateReading state;
  std::optional<RowsShape> shape;
  const bool read = co_await readNameValueRows<CheckStep::query>(
      connection, observer, nodeStateQueryFor(settings.maxRecvQueue), state, shape);
  if (shape) observer.statusRead(state, *shape);
  if (!read) co_return false;
  const bool synced = state.healthy();
  if (!synced && !(settings.availableWhenDonor && state.desyncedInPrimary())) co_return false;
  if (settings.maxRecvQueue) {
    const QueueStanding queue = state.queueStanding(*settings.maxRecvQueue);
    observer.queueJudged(queue);
    if (queue != QueueStanding::within) co_return false;
  }
  if (!synced && !co_await donorKeptIn(connection, observer)) co_return false;
  const SwitchesThatMatter matter = switchesThatMatter(settings, purpose);
  if (!matter.any()) co_return true;
  ServerSwitchesReading switches;
  std::optional<RowsShape> switchesShape;
  const bool switchesRead = co_await readNameValueRows<CheckStep::switchesQuery>(
      connection, observer, serverSwitchesQuery, switches, switchesShape);
  observer.switchesJudged(switches, switchesRead);
  co_return switchesRead && switches.standing(matter.rejecting, matter.readOnly) == SwitchesStanding::serves;
}

// Whether a failed connection still heard the server: it refused the login
// or had no connection left (its own error), or asked for a login method
// that is refused here. Silence, a refused or missing socket, and a
// greeting that never came are no answer.
inline bool serverAnswered(const Failure& failure) {
  const int code = failure.code;
  const bool serverError = (code >= 1000 && code < 2000) || (code >= 3000 && code < 5000);
  return serverError || code == CR_AUTH_PLUGIN_CANNOT_LOAD || code == CR_PLUGIN_NOT_ALLOWED;
}

// Whether the server is alive: it answers a connection, whatever it then
// says; or, with no server answering, its data directory shows a state
// transfer in progress, during which a joiner has no socket.
template <CheckObserver Observer>
boost::asio::awaitable<NodeVerdict> checkServerAlive(const ConnectionSettings& settings, Observer& observer) {
  ServerSocketWatch watch;
  bool answered = false;
  {
    ServerConnection connection(settings, watch);
    observer.stepStarted(CheckStep::firstConnect);
    if (!connection.prepared()) {
      observer.stepEnded(CheckStep::firstConnect, nullptr, settingsRefused());
    } else {
      const Outcome<> connected = co_await connection.connect();
      answered = connected || serverAnswered(connected.failure());
      observer.stepEnded(CheckStep::firstConnect, connection.handle(), connected);
      co_await connection.close();
    }
  }
  if (answered) co_return NodeVerdict::inService;
  if (settings.dataDir.empty()) co_return NodeVerdict::outOfService;
  const Outcome<TransferLook> transfer = lookForStateTransfer(settings.dataDir);
  observer.transferLooked(transfer);
  const bool inProgress = transfer && transfer->state == TransferLook::State::inProgress;
  co_return inProgress ? NodeVerdict::inService : NodeVerdict::outOfService;
}

}  // namespace check_steps

// One check, step by step, told to `observer`: whether the node may take
// traffic for `purpose`, or could but is drained; for a liveness check,
// whether its server is alive. Exceptions escape; checkGaleraOnce turns
// them into a failure.
template <CheckObserver Observer>
boost::asio::awaitable<NodeVerdict> runGaleraCheck(const ConnectionSettings& settings, Purpose purpose,
                                                   Observer& observer) {
  if (purpose == Purpose::live) co_return co_await check_steps::checkServerAlive(settings, observer);
  // Two successive connections, never two at once and none reused: the
  // first proves the server takes a login and answers a ping, the second
  // reads the replication state.
  ServerSocketWatch watch;
  const check_steps::OneCall ping{CheckStep::ping, [](ServerConnection& connection) { return connection.ping(); }};
  const auto readState = [&observer, &settings, purpose](ServerConnection& connection) {
    return check_steps::nodeMayServe(connection, observer, settings, purpose);
  };
  // Spelled out: g++ 12 evaluates both operands of `co_return co_await a && co_await b`.
  bool healthy = co_await check_steps::withFreshConnection(settings, watch, observer, CheckStep::firstConnect, ping);
  if (healthy)
    healthy = co_await check_steps::withFreshConnection(settings, watch, observer, CheckStep::secondConnect,
                                                        readState);
  if (!healthy) co_return NodeVerdict::outOfService;
  // Looked at last, so that the answer follows the file as closely as it can.
  if (settings.drainFile.empty()) co_return NodeVerdict::inService;
  const Outcome<DrainFileLook> drain = lookAtDrainFile(settings.drainFile);
  observer.drainLooked(drain);
  co_return drainFileSeen(drain) ? NodeVerdict::drained : NodeVerdict::inService;
}

}  // namespace vellorin
