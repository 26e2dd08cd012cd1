/*
 * Measures how a server copes with repeated checks: each thread makes one blocking check after
 * another until a shared deadline and sorts every outcome into one counter. A check logs in twice,
 * first for a ping and then for the status query, and reports trouble by throwing. Each thread
 * counts in a report of its own and adds it to the total under the mutex as it ends, so no lock is
 * taken while checks run.
 */
#include "plain_checks.hpp"

#include <mysql.h>

#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "probe/node_state.hpp"

namespace vellorin::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Handle = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;

Handle connectTo(const std::string& socketPath) {
  Handle mysql(mysql_init(nullptr), mysql_close);
  const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  const unsigned int limit = 1;  // seconds, as the service's
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &limit);
  mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &limit);
  if (mysql_real_connect(mysql.get(), "localhost", "root", "", nullptr, 0, socketPath.c_str(), 0) == nullptr)
    throw std::runtime_error(mysql_error(mysql.get()));
  return mysql;
}

// One check; returns the status rows by name.
std::map<std::string, std::string> checkOnce(const std::string& socketPath) {
  {
    // The inner scope closes this connection before the second one opens, so a check holds one
    // connection at a time.
    const Handle first = connectTo(socketPath);
    if (mysql_ping(first.get()) != 0) throw std::runtime_error(mysql_error(first.get()));
  }
  const Handle second = connectTo(socketPath);
  if (mysql_real_query(second.get(), nodeStateQuery.data(), nodeStateQuery.size()) != 0)
    throw std::runtime_error(mysql_error(second.get()));
  // Rows are streamed from the server. Declared after `second`, the result is freed before its
  // connection closes.
  const std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_use_result(second.get()), mysql_free_result);
  if (!result) throw std::runtime_error(mysql_error(second.get()));
  std::map<std::string, std::string> rows;
  while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    if (row[0] != nullptr && row[1] != nullptr) rows[{row[0], lengths[0]}] = {row[1], lengths[1]};
  }
  // A null row means either the end or an error; only the error number tells them apart.
  if (mysql_errno(second.get()) != 0) throw std::runtime_error(mysql_error(second.get()));
  return rows;
}

}  // namespace

PlainCheckReport runPlainChecks(const std::string& socketPath, int clients, std::chrono::milliseconds duration) {
  mysql_library_init(0, nullptr, nullptr);
  const auto deadline = Clock::now() + duration;
  PlainCheckReport total;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      mysql_thread_init();
      PlainCheckReport mine;
      while (Clock::now() < deadline) {
        try {
          const auto rows = checkOnce(socketPath);
          NodeStateReading reading;
          for (const auto& [name, value] : rows) reading.record(name, value);
          ++mine.checks;
          // Two rows without the state comment count as stateMissing; a single row, or three with
          // a wrong value, count as otherUnhealthy.
          if (reading.healthy())
            ++mine.healthy;
          else if (!rows.contains("wsrep_local_state_comment") && rows.size() == 2)
            ++mine.stateMissing;
          else
            ++mine.otherUnhealthy;
        } catch (const std::runtime_error& error) {
          if (mine.failures++ == 0) mine.firstFailure = error.what();
        }
      }
      mysql_thread_end();
      std::lock_guard lock(mutex);
      total.checks += mine.checks;
      total.healthy += mine.healthy;
      total.stateMissing += mine.stateMissing;
      total.otherUnhealthy += mine.otherUnhealthy;
      // Must precede the addition below: with 0, 3 and 2 failures merged in that order, the second
      // thread's text is kept.
      if (total.failures == 0) total.firstFailure = mine.firstFailure;
      total.failures += mine.failures;
    });
  }
  for (auto& thread : threads) thread.join();
  return total;
}

}  // namespace vellorin::testing
