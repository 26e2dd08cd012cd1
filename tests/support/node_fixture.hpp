// One Galera node for a whole test program, and what the reliability
// scenarios read from it.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "galera_node.hpp"
#include "probe/galera_check.hpp"

namespace vellorin::testing {

// Many clients at once need more descriptors than the usual 1024; the
// service, started by the test, inherits the limit.
inline void raiseOwnFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  constexpr rlim_t wanted = 16384;
  if (limit.rlim_max < wanted && geteuid() == 0) limit.rlim_max = wanted;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

class NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiseOwnFileLimit();
    node = std::make_unique<GaleraCluster>();
  }
  static void TearDownTestSuite() { node.reset(); }

  // The service's settings for the node, as environment and as the check takes them.
  static std::map<std::string, std::string> nodeEnvironment() { return {{"MYSQL_SOCKET", node->socketPath()}}; }
  static ConnectionSettings nodeSettings() {
    ConnectionSettings settings;
    settings.socketPath = node->socketPath();
    return settings;
  }
  static long serverConnections() { return node->statusCounter("Threads_connected"); }
  static long abortedOnServer() {
    return node->statusCounter("Aborted_clients") + node->statusCounter("Aborted_connects");
  }

  static inline std::unique_ptr<GaleraCluster> node;
};

}  // namespace vellorin::testing
