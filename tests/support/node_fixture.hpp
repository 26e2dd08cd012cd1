// One Galera node for a whole test program, and what the reliability
// scenarios read from it.
#pragma once

#include <gtest/gtest.h>


#include <map>
#include <memory>
#include <string>

#include "galera_node.hpp"
#include "service_process.hpp"
#include "probe/galera_check.hpp"

namespace vellorin::testing {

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
