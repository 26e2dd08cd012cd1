// A real three-node Galera cluster with one vellorin per node, each in a
// network namespace of its own so that all three have port 9200, as on three
// machines. The database nodes share the test's namespace (they talk over
// loopback); each service reaches its node over the node's Unix socket.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "answer.hpp"
#include "footprint.hpp"
#include "galera_node.hpp"
#include "service_process.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr int nodes = 3;

TEST(ClusterTest, EachNodesServiceFollowsItsNodeThroughLossAndReturnOfQuorum) {
  GaleraCluster cluster({.nodes = nodes});
  std::array<std::unique_ptr<ServiceProcess>, nodes> services;
  std::array<Footprint, nodes> idle;
  std::array<ServerConnections, nodes> serverConnections;
  for (int k = 1; k <= nodes; ++k) {
    const auto i = static_cast<std::size_t>(k - 1);
    services[i] = std::make_unique<ServiceProcess>(std::map<std::string, std::string>{{"MYSQL_SOCKET", cluster.socketPath(k)}},
                                                   std::vector<std::string>{}, true, ServiceLaunch{.ownNetwork = true, .fileLimit = {}, .runAs = {}});
    serverConnections[i] = [&cluster, k] { return cluster.statusCounter("Threads_connected", k); };
    idle[i] = idleFootprint(*services[i], serverConnections[i]);
  }
  // Three services on one port: three namespaces. And each answers for its
  // own node: desync one node, and only its service says 503.
  for (const auto& service : services) EXPECT_EQ(ask(*service), AnswerKind::healthy);
  cluster.sql("SET GLOBAL wsrep_desync=ON", 2);
  EXPECT_EQ(ask(*services[0]), AnswerKind::healthy);
  EXPECT_EQ(ask(*services[1]), AnswerKind::unhealthy);
  EXPECT_EQ(ask(*services[2]), AnswerKind::healthy);
  // In a cluster the node is Synced again only once the group has seen it
  // catch up, a moment after the statement returns.
  cluster.sql("SET GLOBAL wsrep_desync=OFF", 2);
  expectSettlesAt(*services[1], AnswerKind::healthy, 10s);

  // Two of three gone: the survivor has no quorum and is no longer Primary.
  cluster.stopNode(2);
  cluster.stopNode(3);
  EXPECT_EQ(ask(*services[1]), AnswerKind::unhealthy);
  EXPECT_EQ(ask(*services[2]), AnswerKind::unhealthy);
  expectSettlesAt(*services[0], AnswerKind::unhealthy, 20s);
  EXPECT_EQ(cluster.sql("SHOW GLOBAL STATUS LIKE 'wsrep_cluster_status'", 1), "wsrep_cluster_status\tnon-Primary\n");

  // The operator makes the survivor's component Primary; its service
  // follows at once, and the others rejoin it.
  cluster.bootstrap(1);
  expectSettlesAt(*services[0], AnswerKind::healthy, 20s);
  cluster.startNode(2);
  cluster.startNode(3);
  for (const auto& service : services) expectSettlesAt(*service, AnswerKind::healthy, 20s);

  for (std::size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    EXPECT_TRUE(services[i]->running()) << services[i]->standardError();
    expectBackToIdle(*services[i], idle[i], serverConnections[i]);
  }
}

}  // namespace
}  // namespace vellorin
