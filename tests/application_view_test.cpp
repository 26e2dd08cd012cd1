// What an application behind a real HAProxy can count on with vellorin's
// package defaults, whatever the timing: a drained node loses no
// transaction and takes no new session, and a node that rejects queries
// takes no new session once HAProxy's checks have had their time. A real
// three-node cluster on TCP, a vellorin per node in a network namespace of
// its own, and the application's load through HAProxy's reader and writer
// proxies (bench/application-view measures the timing of the same).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "application_front.hpp"
#include "application_load.hpp"
#include "galera_node.hpp"
#include "probe/galera_check.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ApplicationFront;
using testing::ApplicationLoad;
using testing::ApplicationReport;
using testing::CheckSetUp;
using testing::CheckTiming;
using testing::GaleraCluster;
using testing::NodeEvent;
using testing::Role;

// Shorter than the example's 2 s, to keep the test short; the bounds below
// follow from it.
const CheckTiming timing{1000ms, 2, 2, 2000ms};
// A node goes down after `fall` failed checks `inter` apart; the slack is
// for a machine busy with other work, and only catches a node that never goes.
const auto downWithin = timing.inter * timing.fall + 10s;
// Long enough for the load to open many sessions: each client renews its
// connection every second.
constexpr auto watched = 3s;

std::map<std::string, long> sessionsSince(const std::map<std::string, long>& before,
                                          const std::map<std::string, long>& after) {
  std::map<std::string, long> taken;
  for (const auto& [server, total] : after) taken[server] = total - (before.count(server) ? before.at(server) : 0);
  return taken;
}

class ApplicationViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initialiseDatabaseLibrary();
    cluster = std::make_unique<GaleraCluster>(testing::NodeOptions{.nodes = 3, .tcp = true});
    testing::prepareFrontAccounts(*cluster);
    drains = std::make_unique<testing::TemporaryDirectory>();
    front = std::make_unique<ApplicationFront>(*cluster, CheckSetUp::packageDefaults, timing, drains->path().string());
  }
  static void TearDownTestSuite() {
    front.reset();
    drains.reset();
    cluster.reset();
  }

  void SetUp() override { ASSERT_TRUE(front->awaitAllUp(30s)) << front->describeServers(); }

  // Waits until node 1 has committed a read and a write through HAProxy.
  static void awaitNode1Serving(const ApplicationLoad& load) {
    const auto since = Clock::now();
    const auto deadline = since + 30s;
    auto served = [&](Role role) {
      const auto last = load.lastCommit(role, "node1");
      return last && *last > since;
    };
    while (!(served(Role::reader) && served(Role::writer))) {
      ASSERT_LT(Clock::now(), deadline) << "the load never reached node 1:\n" << front->describeServers();
      std::this_thread::sleep_for(50ms);
    }
  }

  // Waits until node 1 shows `status` in both proxies; false when `limit` passes first.
  static bool awaitNode1(const std::string& status, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto servers = front->haproxy().servers();
      if (servers.at("reader/node1").status == status && servers.at("writer/node1").status == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline std::unique_ptr<GaleraCluster> cluster;
  static inline std::unique_ptr<testing::TemporaryDirectory> drains;
  static inline std::unique_ptr<ApplicationFront> front;
};

// Undoes an event on node 1 on every way out of a test, so that the next
// finds the node as the suite left it.
class EventOnNode1 {
 public:
  EventOnNode1(NodeEvent event, const GaleraCluster& cluster, const ApplicationFront& front)
      : event_(event), cluster_(cluster), front_(front), at_(testing::applyEvent(event, cluster, front, 1)) {}
  ~EventOnNode1() { recover(); }
  EventOnNode1(const EventOnNode1&) = delete;
  EventOnNode1& operator=(const EventOnNode1&) = delete;

  Clock::time_point at() const { return at_; }
  void recover() {
    if (recovered_) return;
    recovered_ = true;
    try {
      testing::recoverFromEvent(event_, cluster_, front_, 1);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "could not undo " << testing::eventName(event_) << ": " << error.what();
    }
  }

 private:
  const NodeEvent event_;
  const GaleraCluster& cluster_;
  const ApplicationFront& front_;
  const Clock::time_point at_;
  bool recovered_ = false;
};

std::string describeFailures(const ApplicationReport& report) {
  std::ostringstream text;
  for (const auto& sample : report.failureSamples) text << "  " << sample << "\n";
  return text.str();
}

TEST_F(ApplicationViewTest, DrainedNodeLosesNoTransactionAndTakesNoNewSession) {
  ApplicationLoad load(front->loadOptions());
  awaitNode1Serving(load);
  if (HasFatalFailure()) return;
  EventOnNode1 drain(NodeEvent::drain, *cluster, *front);
  ASSERT_TRUE(awaitNode1("NOLB", downWithin)) << front->describeServers();
  const auto before = front->haproxy().sessionTotals();
  std::this_thread::sleep_for(watched);
  const auto taken = sessionsSince(before, front->haproxy().sessionTotals());
  drain.recover();
  EXPECT_TRUE(awaitNode1("UP", downWithin)) << front->describeServers();
  const auto restored = Clock::now();
  const ApplicationReport report = load.stop();

  EXPECT_EQ(taken.at("reader/node1"), 0) << "a drained node took new sessions";
  EXPECT_EQ(taken.at("writer/node1"), 0) << "a drained node took new sessions";
  // The load went on meanwhile, on the other nodes: the writers on a backup.
  EXPECT_GT(taken.at("reader/node2") + taken.at("reader/node3"), 0);
  EXPECT_GT(taken.at("writer/node2") + taken.at("writer/node3"), 0);
  long committed = 0, failed = 0, reconnects = 0;
  for (const auto& t : report.transactions)
    if (t.start >= drain.at() && t.start < restored) ++(t.failed() ? failed : committed);
  for (const auto& r : report.reconnects)
    if (r.at >= drain.at() && r.at < restored) ++reconnects;
  EXPECT_EQ(failed, 0) << describeFailures(report);
  EXPECT_EQ(reconnects, 0);
  EXPECT_GT(committed, 0);
}

TEST_F(ApplicationViewTest, NodeRejectingQueriesTakesNoNewSessionOnceChecked) {
  ApplicationLoad load(front->loadOptions());
  awaitNode1Serving(load);
  if (HasFatalFailure()) return;
  EventOnNode1 reject(NodeEvent::rejectQueries, *cluster, *front);
  // Watched from the bound on whatever HAProxy shows; DOWN sooner only
  // shortens the wait.
  const bool down = awaitNode1("DOWN", downWithin);
  const auto before = front->haproxy().sessionTotals();
  std::this_thread::sleep_for(watched);
  const auto taken = sessionsSince(before, front->haproxy().sessionTotals());
  const std::string servers = front->describeServers();
  reject.recover();
  EXPECT_TRUE(awaitNode1("UP", downWithin)) << front->describeServers();
  load.stop();

  EXPECT_EQ(taken.at("reader/node1"), 0) << "node 1 rejects queries and took new sessions " << (down ? "" : "(never DOWN) ")
                                         << "\n" << servers;
  EXPECT_EQ(taken.at("writer/node1"), 0) << servers;
  EXPECT_GT(taken.at("reader/node2") + taken.at("reader/node3"), 0);
  EXPECT_GT(taken.at("writer/node2") + taken.at("writer/node3"), 0);
}

}  // namespace
}  // namespace vellorin
