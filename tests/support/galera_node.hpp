// Throwaway database nodes for the tests, started and stopped with
// tools/galera-node, and queried directly through Connector/C.
#pragma once

#include <string>
#include <vector>

struct st_mysql;

namespace vellorin::testing {

struct NodeOptions {
  int nodes = 1;
  bool galera = true;      // false: a plain MariaDB server without replication
  bool arbitrator = false;  // a Galera arbitrator (garbd) beside the data nodes
  std::string sstMethod{};  // every node's state transfer method; empty: the tool's default
  bool tcp = false;         // clients reach each node over TCP too, at clientAddress:clientPort
};

class GaleraCluster {
 public:
  explicit GaleraCluster(NodeOptions options = {});  // waits until every node is ready; throws on failure
  ~GaleraCluster();                                   // stops every node and removes their files
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  static constexpr unsigned int clientPort = 3306;

  int nodes() const { return static_cast<int>(sockets_.size()); }
  const std::string& socketPath(int node = 1) const { return sockets_.at(static_cast<std::size_t>(node - 1)); }
  // Where node K takes clients over TCP, with NodeOptions::tcp: 127.0.0.(K+1), port clientPort.
  static std::string clientAddress(int node) { return "127.0.0." + std::to_string(node + 1); }
  // The node's data directory, where a joiner's state transfer shows.
  std::string dataDir(int node = 1) const;
  // Runs SQL as root on a node (runSql).
  std::string sql(const std::string& statement, int node = 1) const;
  // One global status variable's value; throws when the server has no such row.
  std::string statusValue(const std::string& name, int node = 1) const;
  long statusCounter(const std::string& name, int node = 1) const;
  void stopNode(int node = 1) const;
  // Starts a stopped node again and waits until it has rejoined (by IST
  // when it can) or, when no other node runs, until it is a cluster again.
  void startNode(int node = 1) const;
  // Starts a stopped node with its replication position thrown away, so
  // that it rejoins by a full state transfer (SST) from a running node:
  // `donor` when it is not 0, else whichever Galera picks.
  void startNodeBySst(int node, int donor = 0) const;
  // Fills the node with about `megabytes` of rows, replicated to the others,
  // so that a full state transfer lasts long enough to watch.
  void fill(int node, int megabytes) const;
  // Makes the node's component Primary, as an operator does for the nodes
  // that are left when the cluster lost its quorum.
  void bootstrap(int node = 1) const;
  // Cuts the node off its peers, or lets it rejoin them, by whatever means
  // its server offers (tools/galera-node isolate). Needs the caller's own
  // network namespace.
  void isolate(int node, bool cutOff) const;
  int pid(int node = 1) const;
  // Lets every OS user reach the nodes' sockets (the directories on the way
  // become searchable, not listable); the data stays root's.
  void letOtherUsersReachSockets() const;

 private:
  std::string tool(const std::string& command, int node) const;

  std::string dir_;
  std::vector<std::string> sockets_;
};

// Runs one statement as root on the server behind `socketPath`, over a
// connection of its own (the server counts exactly one), and returns the
// rows as the mariadb client's batch mode prints them: tab-separated, no
// column names, one line each. Throws when the login or the statement fails.
std::string runSql(const std::string& socketPath, const std::string& statement, const std::string& password = "");

// A root session of its own on the server behind `socketPath` that runs
// `statement` and holds what it took (a lock, a desync) until it ends.
// Throws when the login or the statement fails.
class HeldSession {
 public:
  HeldSession(const std::string& socketPath, const std::string& statement);
  ~HeldSession();
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;

 private:
  st_mysql* mysql_;
};

}  // namespace vellorin::testing
