#include "probe/galera_check.hpp"

#include <mysql.h>


#include "probe/auth_methods.hpp"
#include "probe/server_connection.hpp"
#include "probe/node_state.hpp"

namespace vellorin {

namespace asio = boost::asio;

namespace {

// Opens a fresh connection, runs `step` on it, and closes it on every way out.
template <class Step>
asio::awaitable<bool> withFreshConnection(const ConnectionSettings& settings, ServerSocketWatch& watch, Step step) {
  ServerConnection connection(settings, watch);
  if (!connection.prepared()) co_return false;
  bool succeeded = co_await connection.connect();
  if (succeeded) succeeded = co_await step(connection);
  co_await connection.close();
  co_return succeeded;
}

// Reads the status rows and gives the verdict; the result set is released
// before the caller closes the connection.
asio::awaitable<bool> nodeIsHealthy(ServerConnection& connection) {
  ResultSet rows;
  if (!co_await connection.query(nodeStateQuery, rows)) co_return false;

  NodeStateReading reading;
  bool complete = true;  // no NULL where a name or value belongs
  bool readable = rows.columnCount() == 2;
  if (readable) {
    readable = co_await rows.readRows([&](MYSQL_ROW row, const unsigned long* lengths) {
      complete = row[0] != nullptr && row[1] != nullptr;
      if (complete) reading.record({row[0], lengths[0]}, {row[1], lengths[1]});
      return complete;
    });
  }
  readable = readable && complete;
  co_await rows.release();
  co_return readable && reading.healthy();
}

}  // namespace

void initialiseDatabaseLibrary() {
  mysql_library_init(0, nullptr, nullptr);
  loadAllowedAuthMethods();
}

asio::awaitable<CheckResult> checkGaleraOnce(const ConnectionSettings& settings) {
  bool healthy = false;
  // The verdict leaves the try block as a value: g++ 12 miscompiles a
  // co_return inside a try block (the program dies on an illegal instruction).
  try {
    // Two successive connections, never two at once and none reused: the
    // first proves the server takes a login and answers a ping, the second
    // reads the replication state.
    ServerSocketWatch watch;
    const auto ping = [](ServerConnection& connection) { return connection.ping(); };
    healthy = co_await withFreshConnection(settings, watch, ping) &&
              co_await withFreshConnection(settings, watch, nodeIsHealthy);
  } catch (...) {
    healthy = false;
  }
  co_return healthy ? CheckResult::healthy() : CheckResult::failed();
}

}  // namespace vellorin
