#include "probe/galera_check.hpp"

#include <mysql.h>


#include "probe/mysql_connection.hpp"
#include "probe/node_state.hpp"

namespace vellorin {

namespace asio = boost::asio;

namespace {

// Opens a fresh connection, runs `step` on it, and closes it on every way out.
template <class Step>
asio::awaitable<bool> withFreshConnection(const ConnectionSettings& settings, Step step) {
  ClientConnection connection(settings);
  if (!connection.prepared()) co_return false;
  bool succeeded = co_await connection.connect();
  if (succeeded) succeeded = co_await step(connection);
  co_await connection.close();
  co_return succeeded;
}

asio::awaitable<bool> ping(ClientConnection& connection) { co_return co_await connection.ping(); }

// Reads the status rows and gives the verdict; the result set is released
// before the caller closes the connection.
asio::awaitable<bool> nodeIsHealthy(ClientConnection& connection) {
  ResultSet rows;
  if (!co_await connection.query(nodeStateQuery, rows)) co_return false;

  NodeStateReading reading;
  bool readable = rows.columnCount() == 2;
  while (readable) {
    const MYSQL_ROW row = co_await rows.nextRow();
    if (row == nullptr) {
      readable = !rows.endedByError();
      break;
    }
    if (row[0] == nullptr || row[1] == nullptr) {
      readable = false;
      break;
    }
    const unsigned long* lengths = rows.lengths();
    reading.record({row[0], lengths[0]}, {row[1], lengths[1]});
  }
  co_await rows.release();
  co_return readable && reading.healthy();
}

}  // namespace

void initialiseDatabaseClient() { mysql_library_init(0, nullptr, nullptr); }

asio::awaitable<CheckResult> checkGaleraOnce(const ConnectionSettings& settings) {
  bool healthy = false;
  // The verdict leaves the try block as a value: g++ 12 miscompiles a
  // co_return inside a try block (the program dies on an illegal instruction).
  try {
    // Two successive connections, never two at once and none reused: the
    // first proves the server takes a login and answers a ping, the second
    // reads the replication state.
    healthy = co_await withFreshConnection(settings, ping) && co_await withFreshConnection(settings, nodeIsHealthy);
  } catch (...) {
    healthy = false;
  }
  co_return healthy ? CheckResult::healthy() : CheckResult::failed();
}

}  // namespace vellorin
