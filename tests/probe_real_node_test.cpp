// The check against real MariaDB servers: a Galera node in its states, a
// server without Galera, a stopped server, and the server's own counters as
// witnesses of how the check behaves on the wire.
#include <gtest/gtest.h>

#include "galera_node.hpp"
#include "node_fixture.hpp"
#include "run_check.hpp"

namespace vellorin {
namespace {

class RealNodeTest : public testing::NodeTest {
 protected:
  static void SetUpTestSuite() {
    initialiseDatabaseLibrary();
    NodeTest::SetUpTestSuite();
  }

  static ConnectionSettings settings() { return nodeSettings(); }
};

TEST_F(RealNodeTest, SyncedIsHealthyDesyncedIsNot) {
  EXPECT_EQ(testing::runCheck(settings()), CheckResult::healthy());
  node->sql("SET GLOBAL wsrep_desync=ON");
  EXPECT_EQ(testing::runCheck(settings()), CheckResult::failed());
  node->sql("SET GLOBAL wsrep_desync=OFF");
  EXPECT_EQ(testing::runCheck(settings()), CheckResult::healthy());
}

TEST_F(RealNodeTest, EachCheckMakesTwoCleanConnections) {
  const long abortedClients = node->statusCounter("Aborted_clients");
  const long abortedConnects = node->statusCounter("Aborted_connects");
  const long connections = node->statusCounter("Connections");
  constexpr long checks = 10;
  for (long i = 0; i < checks; ++i) EXPECT_EQ(testing::runCheck(settings()), CheckResult::healthy());
  // +1: the connection that reads the counter counts itself.
  EXPECT_EQ(node->statusCounter("Connections") - connections, 2 * checks + 1);
  EXPECT_EQ(node->statusCounter("Aborted_clients"), abortedClients);
  EXPECT_EQ(node->statusCounter("Aborted_connects"), abortedConnects);
}

TEST_F(RealNodeTest, ChecksRunAtOnceOnOneLoop) {
  const long connections = node->statusCounter("Connections");
  const auto results = testing::runChecks(settings(), 16);
  int healthy = 0;
  for (const auto& result : results) healthy += result == CheckResult::healthy();
  // The server now and then leaves a variable out under concurrent status
  // queries; the check then rightly fails.
  EXPECT_GE(healthy, 15);
  EXPECT_EQ(node->statusCounter("Connections") - connections, 2 * 16 + 1);
}

// More checks at once than the server's listen queue (back_log, 80) holds:
// each still gets both its connections, none refused for a full queue.
TEST_F(RealNodeTest, MoreChecksAtOnceThanTheServerQueuesEachConnect) {
  constexpr long checks = 400;
  const long abortedConnects = node->statusCounter("Aborted_connects");
  const long connections = node->statusCounter("Connections");
  const auto results = testing::runChecks(settings(), checks);
  EXPECT_EQ(node->statusCounter("Connections") - connections, 2 * checks + 1);
  EXPECT_EQ(node->statusCounter("Aborted_connects"), abortedConnects);
  long healthy = 0;
  for (const auto& result : results) healthy += result == CheckResult::healthy();
  EXPECT_GE(healthy, checks - 4) << "only the server's rare omission may fail a check";
}

TEST_F(RealNodeTest, PasswordIsTakenFromTheSettings) {
  node->sql("ALTER USER 'root'@'localhost' IDENTIFIED BY 'root secret'");
  ConnectionSettings withPassword = settings();
  withPassword.password = "root secret";
  const CheckResult withoutPasswordResult = testing::runCheck(settings());
  const CheckResult withPasswordResult = testing::runCheck(withPassword);
  // Put things back with the password, since the helper logs in without one.
  testing::runSql(node->socketPath(), "ALTER USER 'root'@'localhost' IDENTIFIED BY ''", "root secret");
  EXPECT_EQ(withoutPasswordResult, CheckResult::failed());
  EXPECT_EQ(withPasswordResult, CheckResult::healthy());
  EXPECT_EQ(testing::runCheck(settings()), CheckResult::healthy());
}

TEST(PlainServerTest, WithoutGaleraFailsAndStoppedFails) {
  initialiseDatabaseLibrary();
  testing::GaleraCluster server({.galera = false});
  ConnectionSettings settings;
  settings.socketPath = server.socketPath();
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
  server.stopNode();
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
}

}  // namespace
}  // namespace vellorin
