// An application's database load through a load balancer: a pool of
// clients on MariaDB Connector/C that run small transactions, reads on one
// endpoint and writes on another, reconnect when a connection is lost, and
// record every transaction with the node that served it and its time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellorin::testing {

struct Endpoint {
  std::string host;
  unsigned int port = 0;
};

enum class Role { reader, writer };
const char* roleName(Role role);

struct TransactionRecord {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
  Role role = Role::reader;
  // wsrep_node_name of the server that took it: asked inside the
  // transaction, or known from the connection's earlier transactions when
  // that answer never came; empty when no server was reached.
  std::string node;
  // 0 for a commit; else the error that ended it (a server's, or the
  // client library's 2000s: no connection, connection lost, timed out).
  unsigned int error = 0;
  bool failed() const { return error != 0; }
};

struct ReconnectRecord {
  std::chrono::steady_clock::time_point at;  // when the new connection was made
  Role role = Role::reader;
};

struct ApplicationReport {
  std::vector<TransactionRecord> transactions;  // in no particular order
  std::vector<ReconnectRecord> reconnects;
  // The first few failures' texts, to say what went wrong.
  std::vector<std::string> failureSamples;
  // Each error seen, with the text it first came with.
  std::map<unsigned int, std::string> errorTexts;
};

// The application's database and its account: reads and writes, nothing
// more (an account with ALL would pass a read-only server's refusal).
struct ApplicationAccount {
  std::string user = "app";
  std::string password = "app-pass";
  std::string database = "app";
};

// Creates the application's tables and account through the root account on
// one node's socket; Galera replicates them to the others.
void prepareApplicationSchema(const std::string& socketPath, const ApplicationAccount& account = {});

struct ApplicationLoadOptions {
  Endpoint reader;
  Endpoint writer;
  ApplicationAccount account;
  int readers = 6;
  int writers = 2;
  // Each client closes its connection after this and opens a new one, as a
  // pool with a short connection lifetime does: new transactions then land
  // where the load balancer sends new sessions now.
  std::chrono::milliseconds sessionLifetime{1000};
  std::chrono::milliseconds pause{10};  // between one client's transactions
  std::chrono::seconds connectLimit{5};
  std::chrono::seconds statementLimit{10};  // per read or write on the connection
};

class ApplicationLoad {
 public:
  explicit ApplicationLoad(ApplicationLoadOptions options);  // starts every client
  ~ApplicationLoad();  // stops them
  ApplicationLoad(const ApplicationLoad&) = delete;
  ApplicationLoad& operator=(const ApplicationLoad&) = delete;

  // When the node last committed a transaction of the role, while running.
  std::optional<std::chrono::steady_clock::time_point> lastCommit(Role role, const std::string& node) const;
  // Lets each client finish the transaction it is in, then gathers every record.
  ApplicationReport stop();

 private:
  void client(Role role, int index);
  ApplicationReport gather();

  const ApplicationLoadOptions options_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::pair<Role, std::string>, std::chrono::steady_clock::time_point> lastCommits_;
  ApplicationReport report_;
  std::vector<std::thread> clients_;
};

}  // namespace vellorin::testing
