// Throwaway database nodes for the tests, started and stopped with tools/galera-node.
#pragma once

#include <string>
#include <vector>

namespace vellorin::testing {

struct NodeOptions {
  int nodes = 1;
  bool galera = true;  // false: a plain MariaDB server without replication
};

class GaleraCluster {
 public:
  explicit GaleraCluster(NodeOptions options = {});  // waits until every node is ready; throws on failure
  ~GaleraCluster();                                   // stops every node and removes their files
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  const std::string& socketPath(int node = 1) const { return sockets_.at(static_cast<std::size_t>(node - 1)); }
  // Runs SQL as root on a node; returns the tab-separated rows without column names.
  std::string sql(const std::string& statement, int node = 1) const;
  long statusCounter(const std::string& name, int node = 1) const;
  void stopNode(int node = 1) const;
  void startNode(int node = 1) const;
  int pid(int node = 1) const;
  // Lets every OS user reach the nodes' sockets (the directories on the way
  // become searchable, not listable); the data stays root's.
  void letOtherUsersReachSockets() const;

 private:
  std::string dir_;
  std::vector<std::string> sockets_;
};

struct ShellOutcome {
  int status;          // the exit status, or -1 when a signal ended it
  std::string output;  // standard output
};
// Runs a command through the shell and returns how it ended.
ShellOutcome runShell(const std::string& command);
// Runs a command through the shell; returns its standard output, throws when it fails.
std::string runCommand(const std::string& command);
// Quotes a word for the shell.
std::string shellQuoted(const std::string& word);

}  // namespace vellorin::testing
