// The real binary on its real port under load and database faults (a server
// stopped, a server killed), against a real Galera node. Every scenario ends
// by checking that the service and the server hold no more than before it.
// VELLORIN_LONG=1 runs each scenario's long form.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "footprint.hpp"
#include "load_client.hpp"
#include "node_fixture.hpp"
#include "process_watch.hpp"
#include "reference_check.hpp"
#include "service_process.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class LoadAndFaultTest : public NodeTest {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    // 200 clients at once hold up to 200 server connections, and the
    // reference client as many again: more than the server's default 151.
    node->sql("SET GLOBAL max_connections = 1000");
  }
};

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

// Probability that, if the service and the reference client see the server's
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
  // wsrep_local_state_comment out, and 503 is then the right answer. The
  // reference client holding as many connections at once as the service did
  // shows how often; the service's 503s must not be more than that explains.
  const long unhealthy = load.count(AnswerKind::unhealthy);
  const ReferenceReport reference = runReferenceChecks(
      {.settings = nodeSettings(), .workers = static_cast<int>(std::max(serverConcurrency, 1L)), .duration = duration});
  const double chance = chanceOfAtLeast(unhealthy, requests, reference.stateLeftOut, reference.answered());
  std::printf("[figures] load: at most %ld server connections at once; service 503 %ld of %ld; reference client: "
              "state left out %ld of %ld checks, other 503 reasons %ld, failures %ld (%s); chance %.4f\n",
              serverConcurrency, unhealthy, requests, reference.stateLeftOut, reference.answered(),
              reference.unhealthy, reference.failed, reference.firstFailure.c_str(), chance);
  // The reference client's own connect failures (it has no gate) only cost it samples.
  EXPECT_GE(reference.answered(), requests / 4) << "too few reference checks to compare with: " << reference.firstFailure;
  EXPECT_EQ(reference.unhealthy, 0) << "the server's only known lapse is leaving the state out";
  EXPECT_GT(chance, 0.001) << "more 503s than the server's omissions explain";

  expectBackToIdle(service, idle, serverConnections);
  expectHeapGivenBack(service, idle);
}

// A node polled by load balancers is rarely quiet for a second: the heap a
// burst of checks took is given back while a client keeps asking.
TEST_F(LoadAndFaultTest, HeapOfABurstIsGivenBackWhileAClientKeepsAsking) {
  ServiceProcess service(nodeEnvironment());
  LoadRun poller({.clients = 1});  // asks again as soon as it has its answer
  // What the service holds while it is polled, from one second to the next.
  std::this_thread::sleep_for(3s);
  Footprint polled;
  polled.heapKb = readProcessFigures(service.pid()).heapKb;
  LoadReport burst;
  {
    LoadRun run({.clients = 200, .longest = 3s});
    burst = run.finish();
  }
  reportFigures("burst", burst, readProcessFigures(service.pid()));
  expectHeapGivenBack(service, polled);
  const LoadReport polling = poller.stop();
  EXPECT_EQ(burst.failures() + polling.failures(), 0) << ::testing::PrintToString(polling.oddities);
  EXPECT_GE(polling.records.size(), 100u) << "the poller kept asking all along";
}

// What a scenario with a fault in the middle saw: clients keep asking
// through it, and the fault lasts from `faultAt` to `faultEndedAt`.
struct FaultRun {
  LoadReport load;
  ProcessFigures peak;
  Clock::time_point faultAt;
  Clock::time_point faultEndedAt;
};

// `clients` keep asking for a second, through the fault (`startFault` to
// `endFault`, `faultFor` apart), and for 2 seconds after it.
template <class StartFault, class EndFault>
FaultRun askThroughFault(const ServiceProcess& service, int clients, std::chrono::seconds faultFor,
                         StartFault startFault, EndFault endFault) {
  FaultRun run;
  PeakWatch watch(service.pid());
  LoadRun load({.clients = clients});
  std::this_thread::sleep_for(1s);
  startFault();
  run.faultAt = Clock::now();
  std::this_thread::sleep_for(faultFor);
  run.faultEndedAt = Clock::now();
  endFault();
  std::this_thread::sleep_for(2s);
  run.load = load.stop();
  run.peak = watch.peak();
  return run;
}

// Every answer wholly inside the fault (after `settle`) said 503, and there
// were at least `atLeast` of them; the answers were prompt, the service
// healthy again afterwards and back where it started.
void expectFaultAnsweredAndForgotten(ServiceProcess& service, const FaultRun& run, const Footprint& idle,
                                     const ServerConnections& serverConnections, Clock::duration settle,
                                     long atLeast) {
  EXPECT_TRUE(service.running()) << service.standardError();
  EXPECT_EQ(run.load.failures(), 0) << ::testing::PrintToString(run.load.oddities);
  // A stopped or missing server blocks the first step that reaches it for
  // at most that step's 1-second limit; waiting for a turn to connect has
  // the same limit.
  EXPECT_LE(run.load.slowest(), 5s);
  long duringFault = 0;
  for (const auto& record : run.load.records) {
    if (record.start > run.faultAt + settle && record.end < run.faultEndedAt) {
      ++duringFault;
      EXPECT_EQ(record.outcome, AnswerKind::unhealthy) << "a server that cannot answer cannot have said healthy";
    }
  }
  EXPECT_GE(duringFault, atLeast) << "the fault was long enough to answer requests that came during it";
  expectHealthyAgain(service, 10s);
  EXPECT_EQ(run.peak.threads, 1);
  expectBackToIdle(service, idle, serverConnections);
  expectHeapGivenBack(service, idle);
}

// The server stops answering altogether (SIGSTOP) while clients keep asking.
TEST_F(LoadAndFaultTest, StalledServerGetsPrompt503sAndHealthyAnswersOnceItResumes) {
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);
  std::optional<ServerStop> stop;
  bool stopped = false;
  const FaultRun run = askThroughFault(
      service, 200, bounded(3s, 10s),
      [&] {
        stop.emplace(node->pid());
        stopped = stop->stopped();
      },
      [&] { stop->resume(); });
  ASSERT_TRUE(stopped) << "SIGSTOP failed";
  reportFigures("stall", run.load, run.peak);
  expectFaultAnsweredAndForgotten(service, run, idle, serverConnections, 100ms, 50);
}

// The server is killed and started again while clients keep asking.
TEST_F(LoadAndFaultTest, KilledServerGets503sAndHealthyAnswersOnceItIsBack) {
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);
  const FaultRun run = askThroughFault(
      service, 50, bounded(2s, 10s), [&] { node->stopNode(); }, [&] { node->startNode(); });
  reportFigures("kill and restart", run.load, run.peak);
  expectFaultAnsweredAndForgotten(service, run, idle, serverConnections, 0ms, 50);
}

}  // namespace
}  // namespace vellorin
