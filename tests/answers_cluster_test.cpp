// Each path's answer on a real three-node cluster, reused across the cases:
// node 2 synced, its applier held back while it stays Synced, cut off from
// its peers, and rejoining by IST. Node 2's vellorin runs with the
// package's settings, its data directory and a limit on the receive queue,
// in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "galera_node.hpp"
#include "service_process.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::GaleraCluster;
using testing::HeldSession;
using testing::ServiceProcess;

constexpr int lagging = 2;
constexpr int writer = 1;
constexpr long queueLimit = 2;

// The status code of `service`'s answer to a GET for `path`; 0 for none.
unsigned answerFor(const ServiceProcess& service, const std::string& path) {
  testing::ExchangeOptions options;
  options.networkOf = service.networkOf();
  const auto answer =
      testing::parseAnswer(testing::exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", options).received);
  return answer ? static_cast<unsigned>(std::stoi(answer->statusLine.substr(9, 3))) : 0;
}

std::map<std::string, unsigned> answersForEachPath(const ServiceProcess& service) {
  return {{"/ready", answerFor(service, "/ready")},
          {"/write", answerFor(service, "/write")},
          {"/live", answerFor(service, "/live")}};
}

// Polls until `holds`; the bound only catches a state that never comes.
template <class Condition>
void awaitThat(Condition holds, const std::string& what, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never: " + what);
    std::this_thread::sleep_for(50ms);
  }
}

class AnswersClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = std::make_unique<GaleraCluster>(testing::NodeOptions{.nodes = 3});
    cluster->sql("CREATE DATABASE lag", writer);
    cluster->sql("CREATE TABLE lag.t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)", writer);
    cluster->sql("CREATE USER 'checker'@'localhost' IDENTIFIED BY 'pw'", writer);
    awaitCaughtUp();
  }
  static void TearDownTestSuite() { cluster.reset(); }

  // The package's settings for node 2, with its data directory and a queue limit.
  static std::map<std::string, std::string> settings() {
    return {{"MYSQL_SOCKET", cluster->socketPath(lagging)},
            {"MYSQL_USER", "checker"},
            {"MYSQL_PASSWORD", "pw"},
            {"VELLORIN_OUT_WHEN_REJECTING", "1"},
            {"VELLORIN_PATHS", "1"},
            {"VELLORIN_DATADIR", cluster->dataDir(lagging)},
            {"VELLORIN_MAX_RECV_QUEUE", std::to_string(queueLimit)}};
  }
  static ServiceProcess startService() { return ServiceProcess(settings(), {}, true, {.ownNetwork = true, .fileLimit = {}, .runAs = {}}); }

  static long counter(const char* name, int node) { return cluster->statusCounter(name, node); }
  static std::string state(int node) { return cluster->statusValue("wsrep_local_state_comment", node); }
  // Node 2 has applied everything node 1 committed.
  static void awaitCaughtUp() {
    awaitThat([] { return counter("wsrep_last_committed", lagging) >= counter("wsrep_last_committed", writer); },
              "node 2 caught up with node 1");
  }

  static inline std::unique_ptr<GaleraCluster> cluster;
};

TEST_F(AnswersClusterTest, SyncedNodeServesEveryone) {
  const auto service = startService();
  EXPECT_EQ(answersForEachPath(service),
            (std::map<std::string, unsigned>{{"/ready", 200}, {"/write", 200}, {"/live", 200}}));
}

// The applier waits for the table node 2 holds; node 1's writes queue there.
TEST_F(AnswersClusterTest, ANodeTooFarBehindIsOutUntilItCatchesUp) {
  const auto service = startService();
  std::map<std::string, unsigned> behind;
  {
    // The node's applier waits for the table, and its receive queue grows,
    // while the node stays Synced: a lock on one table desyncs nothing and
    // holds back no other node.
    const HeldSession lock(cluster->socketPath(lagging), "LOCK TABLES lag.t READ");
    const long appliers = counter("wsrep_applier_thread_count", lagging);
    for (long i = 0; i < queueLimit + appliers + 3; ++i) cluster->sql("INSERT INTO lag.t (v) VALUES (1)", writer);
    // Failing here rather than skipping: a server that no longer makes its
    // applier wait for a table lock needs another way to lag.
    awaitThat([] { return counter("wsrep_local_recv_queue", lagging) > queueLimit; },
              "node 2's receive queue above the limit", 10s);
    behind = answersForEachPath(service);
    EXPECT_EQ(state(lagging), "Synced") << "the lag must not desync the node";
  }
  awaitThat([] { return counter("wsrep_local_recv_queue", lagging) == 0; }, "node 2's receive queue empty");
  awaitCaughtUp();
  EXPECT_EQ(behind, (std::map<std::string, unsigned>{{"/ready", 503}, {"/write", 503}, {"/live", 200}}));
  EXPECT_EQ(answersForEachPath(service),
            (std::map<std::string, unsigned>{{"/ready", 200}, {"/write", 200}, {"/live", 200}}));
}

// Cut off from the other two, node 2 is no longer Primary: alive, and out.
TEST_F(AnswersClusterTest, ANodeWithoutQuorumIsAliveAndOut) {
  const auto service = startService();
  cluster->isolate(lagging, true);
  std::map<std::string, unsigned> cutOff;
  try {
    awaitThat([] { return cluster->statusValue("wsrep_cluster_status", lagging) != "Primary"; },
              "node 2 out of the Primary component");
    cutOff = answersForEachPath(service);
  } catch (...) {
    cluster->isolate(lagging, false);
    throw;
  }
  cluster->isolate(lagging, false);
  awaitThat([] { return cluster->statusValue("wsrep_cluster_status", lagging) == "Primary" && state(lagging) == "Synced"; },
            "node 2 back in the Primary component");
  EXPECT_EQ(cutOff, (std::map<std::string, unsigned>{{"/ready", 503}, {"/write", 503}, {"/live", 200}}));
}

}  // namespace
}  // namespace vellorin
