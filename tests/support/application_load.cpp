#include "application_load.hpp"

#include <mysql.h>

#include <memory>
#include <string_view>

#include "galera_node.hpp"

namespace vellorin::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Session = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;

constexpr std::size_t failureSampleLimit = 10;
constexpr auto connectRetryPause = std::chrono::milliseconds(100);
constexpr int itemCount = 100;
constexpr int itemsPerRead = 10;

// The client library's own errors (no connection, lost, timed out) and the
// server's for a killed connection or one it is shutting down: the
// connection cannot go on.
bool connectionLost(unsigned int error) {
  constexpr unsigned int serverShutdown = 1053, connectionKilled = 1927;
  return (error >= 2000 && error < 3000) || error == serverShutdown || error == connectionKilled;
}

Session connectTo(const Endpoint& endpoint, const ApplicationLoadOptions& options, unsigned int& error,
                  std::string& text) {
  Session mysql(mysql_init(nullptr), mysql_close);
  if (!mysql) {
    error = 2008;  // CR_OUT_OF_MEMORY
    text = "mysql_init failed";
    return mysql;
  }
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const auto connectLimit = static_cast<unsigned int>(options.connectLimit.count());
  const auto statementLimit = static_cast<unsigned int>(options.statementLimit.count());
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectLimit);
  mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &statementLimit);
  mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &statementLimit);
  if (mysql_real_connect(mysql.get(), endpoint.host.c_str(), options.account.user.c_str(),
                         options.account.password.c_str(), options.account.database.c_str(), endpoint.port, nullptr,
                         0) == nullptr) {
    error = mysql_errno(mysql.get());
    text = mysql_error(mysql.get());
    return Session(nullptr, mysql_close);
  }
  return mysql;
}

// Runs one statement; its first row's first field, if it returns rows.
bool run(MYSQL* mysql, std::string_view statement, std::string* firstField = nullptr) {
  if (mysql_real_query(mysql, statement.data(), statement.size()) != 0) return false;
  MYSQL_RES* result = mysql_store_result(mysql);
  if (result == nullptr) return mysql_field_count(mysql) == 0;
  const MYSQL_ROW row = mysql_fetch_row(result);
  if (firstField != nullptr && row != nullptr && row[0] != nullptr) *firstField = row[0];
  mysql_free_result(result);
  return true;
}

}  // namespace

const char* roleName(Role role) { return role == Role::reader ? "reader" : "writer"; }

void prepareApplicationSchema(const std::string& socketPath, const ApplicationAccount& account) {
  const std::string& db = account.database;
  for (const std::string& statement : {
           "CREATE DATABASE " + db,
           "CREATE TABLE " + db + ".items (id INT PRIMARY KEY, v INT NOT NULL)",
           // The sequence engine's tables live in every database, named with one.
           "INSERT INTO " + db + ".items SELECT seq, seq FROM " + db + ".seq_1_to_" + std::to_string(itemCount),
           // Every write a row of its own: writers on two nodes at once (a
           // load balancer moving them) never conflict in certification.
           "CREATE TABLE " + db + ".writes (id BIGINT AUTO_INCREMENT PRIMARY KEY, client INT NOT NULL, "
               "node VARCHAR(64) NOT NULL)",
           "CREATE USER '" + account.user + "'@'%' IDENTIFIED BY '" + account.password + "'",
           "GRANT SELECT, INSERT, UPDATE, DELETE ON " + db + ".* TO '" + account.user + "'@'%'",
       })
    runSql(socketPath, statement);
}

ApplicationLoad::ApplicationLoad(ApplicationLoadOptions options) : options_(std::move(options)) {
  for (int i = 0; i < options_.readers; ++i) clients_.emplace_back([this, i] { client(Role::reader, i); });
  for (int i = 0; i < options_.writers; ++i) clients_.emplace_back([this, i] { client(Role::writer, i); });
}

ApplicationLoad::~ApplicationLoad() { stop(); }

ApplicationReport ApplicationLoad::stop() {
  stop_ = true;
  return gather();
}

ApplicationReport ApplicationLoad::gather() {
  for (auto& thread : clients_) thread.join();
  clients_.clear();
  std::lock_guard lock(mutex_);
  return report_;
}

std::optional<Clock::time_point> ApplicationLoad::lastCommit(Role role, const std::string& node) const {
  std::lock_guard lock(mutex_);
  const auto found = lastCommits_.find({role, node});
  if (found == lastCommits_.end()) return std::nullopt;
  return found->second;
}

void ApplicationLoad::client(Role role, int index) {
  mysql_thread_init();
  const Endpoint& endpoint = role == Role::reader ? options_.reader : options_.writer;
  std::vector<TransactionRecord> transactions;
  std::vector<ReconnectRecord> reconnects;
  std::vector<std::string> samples;
  std::map<unsigned int, std::string> errorTexts;
  auto keepSample = [&](const TransactionRecord& record, const std::string& text) {
    errorTexts.try_emplace(record.error, text);
    if (samples.size() < failureSampleLimit)
      samples.push_back(std::string(roleName(role)) + " " + std::to_string(index) + " on '" + record.node +
                        "': " + std::to_string(record.error) + " " + text);
  };

  Session session(nullptr, mysql_close);
  Clock::time_point opened;
  std::string sessionNode;
  bool lost = false;
  for (long turn = 0; !stop_; ++turn) {
    // A transaction that needs a new connection waits for it, as the
    // application's request waits for its pool.
    const auto begun = Clock::now();
    if (!session) {
      TransactionRecord attempt{begun, {}, role, {}, 0};
      std::string text;
      session = connectTo(endpoint, options_, attempt.error, text);
      if (!session) {
        // The transaction the application wanted to run did not happen.
        attempt.end = Clock::now();
        keepSample(attempt, text);
        transactions.push_back(std::move(attempt));
        std::this_thread::sleep_for(connectRetryPause);
        continue;
      }
      opened = Clock::now();
      // Asked once up front too, as a pool validates a new connection: a
      // server that rejects queries refuses even START TRANSACTION, and its
      // failures still belong to it.
      sessionNode.clear();
      run(session.get(), "SELECT @@wsrep_node_name", &sessionNode);
      if (lost) reconnects.push_back({opened, role});
      lost = false;
    }

    TransactionRecord record{begun, {}, role, sessionNode, 0};
    MYSQL* mysql = session.get();
    std::string node;
    const int first = static_cast<int>(turn % (itemCount - itemsPerRead)) + 1;
    const bool done =
        run(mysql, role == Role::reader ? "START TRANSACTION READ ONLY" : "START TRANSACTION") &&
        run(mysql, "SELECT @@wsrep_node_name", &node) &&
        (role == Role::reader
             ? run(mysql, "SELECT COUNT(*), SUM(v) FROM items WHERE id BETWEEN " + std::to_string(first) + " AND " +
                              std::to_string(first + itemsPerRead - 1))
             : run(mysql, "INSERT INTO writes (client, node) VALUES (" + std::to_string(index) +
                              ", @@wsrep_node_name)")) &&
        run(mysql, "COMMIT");
    record.end = Clock::now();
    if (!node.empty()) record.node = sessionNode = node;
    if (done) {
      std::lock_guard lock(mutex_);
      lastCommits_[{role, record.node}] = record.end;
    } else {
      record.error = mysql_errno(mysql);
      const std::string text = mysql_error(mysql);
      if (record.error == 0) record.error = 2000;  // CR_UNKNOWN_ERROR: a result that went missing
      keepSample(record, text);
      if (connectionLost(record.error)) {
        session.reset();
        lost = true;
      } else {
        run(mysql, "ROLLBACK");
      }
    }
    transactions.push_back(std::move(record));
    if (session && Clock::now() - opened >= options_.sessionLifetime) session.reset();  // a polite COM_QUIT
    std::this_thread::sleep_for(options_.pause);
  }
  session.reset();
  mysql_thread_end();

  std::lock_guard lock(mutex_);
  report_.transactions.insert(report_.transactions.end(), std::make_move_iterator(transactions.begin()),
                              std::make_move_iterator(transactions.end()));
  report_.reconnects.insert(report_.reconnects.end(), reconnects.begin(), reconnects.end());
  for (auto& text : samples)
    if (report_.failureSamples.size() < failureSampleLimit) report_.failureSamples.push_back(std::move(text));
  report_.errorTexts.merge(errorTexts);
}

}  // namespace vellorin::testing
