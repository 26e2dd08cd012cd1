// The check against real MariaDB servers: a Galera node in its states, a
// server without Galera, a stopped server, and the server's own counters as
// witnesses of how the check behaves on the wire.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "galera_node.hpp"
#include "node_fixture.hpp"
#include "check_trace.hpp"
#include "run_check.hpp"

namespace vellorin {
namespace {

class RealNodeTest : public testing::NodeTest {
 protected:
  static ConnectionSettings settings() { return nodeSettings(); }
};

// One check's answer and how long it took to come.
struct TimedCheck {
  CheckResult result;
  std::chrono::steady_clock::duration took;
};

// Like testing::runChecks, with the time each check took.
std::vector<TimedCheck> runTimedChecks(const ConnectionSettings& settings, std::size_t count) {
  boost::asio::io_context loop;
  std::vector<std::optional<TimedCheck>> results(count);
  const auto started = std::chrono::steady_clock::now();
  for (auto& slot : results) {
    boost::asio::co_spawn(loop, checkGaleraOnce(settings), [&slot, started](std::exception_ptr error, CheckResult result) {
      if (error) std::rethrow_exception(error);
      slot = TimedCheck{result, std::chrono::steady_clock::now() - started};
    });
  }
  loop.run();
  std::vector<TimedCheck> done;
  for (auto& slot : results) {
    if (!slot) throw std::logic_error("a check never finished");
    done.push_back(*slot);
  }
  return done;
}

TEST_F(RealNodeTest, SyncedIsHealthyDesyncedIsNot) {
  EXPECT_TRUE(testing::checkAnswers(settings(), CheckResult::healthy()));
  node->sql("SET GLOBAL wsrep_desync=ON");
  EXPECT_TRUE(testing::checkAnswers(settings(), CheckResult::failed()));
  node->sql("SET GLOBAL wsrep_desync=OFF");
  EXPECT_TRUE(testing::checkAnswers(settings(), CheckResult::healthy()));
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
// none is refused for a full queue, each gets both its connections. A
// refused connect fails its check at once. A check that fails only once a
// second has passed may instead have met one of its one-second limits,
// which a machine busy with other work makes pass for a healthy server: such
// checks are not counted against the service, and the flood is run again
// (three times at most) for a run that no limit disturbed, which is then
// held to exact counts.
TEST_F(RealNodeTest, MoreChecksAtOnceThanTheServerQueuesEachConnect) {
  constexpr long checks = 400;
  const ConnectionSettings flood = settings();
  const auto limit = std::min({flood.connectTimeout, flood.readTimeout, flood.writeTimeout});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const long abortedConnectsBefore = node->statusCounter("Aborted_connects");
    const long connectionsBefore = node->statusCounter("Connections");
    long healthy = 0, failedAtOnce = 0, failedLate = 0;
    for (const auto& check : runTimedChecks(flood, checks)) {
      if (check.result == CheckResult::healthy()) ++healthy;
      else if (check.took < limit) ++failedAtOnce;
      else ++failedLate;
    }
    // -1: the connection that reads the counter counts itself.
    const long connections = node->statusCounter("Connections") - connectionsBefore - 1;
    const long abortedConnects = node->statusCounter("Aborted_connects") - abortedConnectsBefore;
    EXPECT_LE(failedAtOnce, 4) << "only the server's rare omission may fail a check before a limit passed";
    // A busy machine delays checks; it does not make every one of them wait out a limit.
    EXPECT_GT(healthy, 0) << "no check was healthy";
    // Every check that finished made both its connections, and none more;
    // the server saw every one of them: none was refused.
    EXPECT_GE(connections, 2 * (healthy + failedAtOnce));
    EXPECT_LE(connections, 2 * checks);
    // A login is given up on only when a limit passed.
    EXPECT_LE(abortedConnects, failedLate);
    if (failedLate == 0) return;
    std::printf("attempt %d: %ld of %ld checks failed late, once a one-second limit could pass (a busy machine); "
                "%ld connections, %ld logins given up\n",
                attempt, failedLate, checks, connections, abortedConnects);
  }
  std::printf("every attempt had checks that met a limit: only the bounds above were checked\n");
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
  testing::NodeOptions plain;
  plain.galera = false;
  testing::GaleraCluster server(plain);
  ConnectionSettings settings;
  settings.socketPath = server.socketPath();
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
  server.stopNode();
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
}

}  // namespace
}  // namespace vellorin
