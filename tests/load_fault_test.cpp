// The real binary on its real port under load and database faults (a server
// stopped, a server killed), against a real Galera node. Every scenario ends
// by checking that the service and the server hold no more than before it.
// VELLORIN_LONG=1 runs each scenario's long form.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "footprint.hpp"
#include "load_client.hpp"
#include "node_fixture.hpp"
#include "plain_checks.hpp"
#include "process_watch.hpp"
#include "service_process.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using namespace testing;

using LoadAndFaultTest = NodeTest;

// Sends SIGCONT on every way out, so that a failed check never leaves the server stopped.
class ServerStop {
 public:
  explicit ServerStop(int pid) : pid_(pid), stopped_(kill(pid_, SIGSTOP) == 0) {}
  ~ServerStop() { resume(); }
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  int pid_;
  bool stopped_;
};

// Probability that, if the service and the plain client see the server's
// omission at one rate per check, the service gets at least `ours` of the
// `ours + theirs` omissions that both saw (a one-sided binomial test).
double chanceOfAtLeast(long ours, long ourChecks, long theirs, long theirChecks) {
  const long total = ours + theirs;
  const double share = static_cast<double>(ourChecks) / static_cast<double>(ourChecks + theirChecks);
  double chance = 0;
  for (long k = ours; k <= total; ++k) {
    const double logTerm = std::lgamma(static_cast<double>(total + 1)) - std::lgamma(static_cast<double>(k + 1)) -
                           std::lgamma(static_cast<double>(total - k + 1)) + static_cast<double>(k) * std::log(share) +
                           static_cast<double>(total - k) * std::log1p(-share);
    chance += std::exp(logTerm);
  }
  return chance;
}

TEST(OmissionRateComparison, FlagsOnlyAnUnlikelyExcess) {
  EXPECT_DOUBLE_EQ(chanceOfAtLeast(0, 1000, 3, 1000), 1.0);
  EXPECT_GT(chanceOfAtLeast(2, 5000, 2, 5000), 0.5);
  EXPECT_GT(chanceOfAtLeast(3, 5000, 0, 5000), 0.1);
  EXPECT_LT(chanceOfAtLeast(20, 5000, 1, 5000), 1e-4);
  EXPECT_LT(chanceOfAtLeast(12, 5000, 0, 5000), 1e-3);
}

// 200 clients at once, each asking again as soon as it has its answer.
TEST_F(LoadAndFaultTest, ConcurrentClientsEachGetAWholeAnswerFromTheirOwnCheck) {
  constexpr int clients = 200;
  const auto duration = bounded(5s, 20s);
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);
  node->sql("FLUSH STATUS");  // Max_used_connections from here on is this load's
  const long abortedBefore = abortedOnServer();
  const long connectionsBefore = node->statusCounter("Connections");

  LoadReport load;
  ProcessFigures peak;
  {
    PeakWatch watch(service.pid());
    LoadRun run({.clients = clients, .longest = duration});
    load = run.finish();
    peak = watch.peak();
  }
  reportFigures("load", load, peak);
  const long requests = static_cast<long>(load.records.size());
  EXPECT_EQ(load.failures(), 0) << ::testing::PrintToString(load.oddities);
  EXPECT_GE(requests, clients) << "every client got at least one answer";
  // Two connections per request and one to read the counter: one check for
  // each request, none lost, none doubled.
  EXPECT_EQ(node->statusCounter("Connections") - connectionsBefore, 2 * requests + 1);
  // Less the connection that reads it.
  const long serverConcurrency = node->statusCounter("Max_used_connections") - 1;
  EXPECT_EQ(abortedOnServer(), abortedBefore) << "the service ends every connection with a proper goodbye";
  EXPECT_EQ(service.standardError().find("[mysql]"), std::string::npos) << service.standardError();
  EXPECT_EQ(peak.threads, 1);

  // Under concurrent status queries the server now and then leaves
  // wsrep_local_state_comment out, and 503 is then the right answer. A plain
  // client holding as many connections at once as the service did shows how
  // often; the service's 503s must not be more than that explains.
  const long unhealthy = load.count(Outcome::unhealthy);
  const PlainCheckReport plain =
      runPlainChecks(node->socketPath(), static_cast<int>(std::max(serverConcurrency, 1L)), duration);
  const double chance = chanceOfAtLeast(unhealthy, requests, plain.stateMissing, plain.checks);
  std::printf("[figures] load: at most %ld server connections at once; service 503 %ld of %ld; plain client: "
              "state left out %ld of %ld checks, other 503 reasons %ld, failures %ld (%s); chance %.4f\n",
              serverConcurrency, unhealthy, requests, plain.stateMissing, plain.checks, plain.otherUnhealthy,
              plain.failures, plain.firstFailure.c_str(), chance);
  // The plain client's own connect failures (it has no gate) only cost it samples.
  EXPECT_GE(plain.checks, requests / 4) << "too few plain checks to compare with: " << plain.firstFailure;
  EXPECT_EQ(plain.otherUnhealthy, 0) << "the server's only known lapse is leaving the state out";
  EXPECT_GT(chance, 0.001) << "more 503s than the server's omissions explain";

  expectBackToIdle(service, idle, serverConnections);
  expectHeapGivenBack(service, idle);
}

// The server stops answering altogether (SIGSTOP) while clients keep asking.
TEST_F(LoadAndFaultTest, StalledServerGetsPrompt503sAndHealthyAnswersOnceItResumes) {
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);
  const int serverPid = node->pid();

  LoadReport load;
  ProcessFigures peak;
  Clock::time_point stoppedAt;
  Clock::time_point resumedAt;
  {
    PeakWatch watch(service.pid());
    LoadRun run({.clients = 200});
    std::this_thread::sleep_for(1s);
    ServerStop stop(serverPid);
    ASSERT_TRUE(stop.stopped());
    stoppedAt = Clock::now();
    std::this_thread::sleep_for(bounded(3s, 10s));
    resumedAt = Clock::now();
    stop.resume();
    std::this_thread::sleep_for(2s);
    load = run.stop();
    peak = watch.peak();
  }
  reportFigures("stall", load, peak);
  EXPECT_EQ(load.failures(), 0) << ::testing::PrintToString(load.oddities);
  // A stopped server blocks the first step that reaches it, for that step's
  // 1-second limit; waiting for a turn to connect has the same limit.
  EXPECT_LE(load.slowest(), 5s);
  long duringStall = 0;
  for (const auto& record : load.records) {
    if (record.start > stoppedAt + 100ms && record.end < resumedAt) {
      ++duringStall;
      EXPECT_EQ(record.outcome, Outcome::unhealthy) << "a stopped server cannot have said healthy";
    }
  }
  EXPECT_GE(duringStall, 50) << "the stall was long enough to answer requests that came during it";
  expectHealthyAgain(service, 10s);
  EXPECT_EQ(peak.threads, 1);
  expectBackToIdle(service, idle, serverConnections);
  expectHeapGivenBack(service, idle);
}

// The server is killed and started again while clients keep asking.
TEST_F(LoadAndFaultTest, KilledServerGets503sAndHealthyAnswersOnceItIsBack) {
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);

  LoadReport load;
  ProcessFigures peak;
  Clock::time_point killedAt;
  Clock::time_point restartAt;
  {
    PeakWatch watch(service.pid());
    LoadRun run({.clients = 50});
    std::this_thread::sleep_for(1s);
    node->stopNode();
    killedAt = Clock::now();
    std::this_thread::sleep_for(bounded(2s, 10s));
    restartAt = Clock::now();
    node->startNode();
    std::this_thread::sleep_for(2s);
    load = run.stop();
    peak = watch.peak();
  }
  reportFigures("kill and restart", load, peak);
  EXPECT_TRUE(service.running()) << service.standardError();
  EXPECT_EQ(load.failures(), 0) << ::testing::PrintToString(load.oddities);
  EXPECT_LE(load.slowest(), 5s);
  long whileDown = 0;
  for (const auto& record : load.records) {
    if (record.start > killedAt && record.end < restartAt) {
      ++whileDown;
      EXPECT_EQ(record.outcome, Outcome::unhealthy);
    }
  }
  EXPECT_GE(whileDown, 50) << "each client asked while the server was down";
  expectHealthyAgain(service, 10s);
  EXPECT_EQ(peak.threads, 1);
  expectBackToIdle(service, idle, serverConnections);
  expectHeapGivenBack(service, idle);
}

}  // namespace
}  // namespace vellorin
