// Donors kept in, on real clusters of two data nodes and an arbitrator: node 2
// rejoins by a full state transfer from node 1 while the real binary, with
// VELLORIN_AVAILABLE_WHEN_DONOR=1, answers for node 1, and the check without
// the setting runs beside it; node 2's own vellorin, with the package's
// settings and its data directory, answers /live throughout, and a transfer
// killed midway leaves a marker that does not keep it alive. Then the ways a
// node is desynced on purpose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "case_name.hpp"
#include "galera_node.hpp"
#include "run_check.hpp"
#include "service_process.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::GaleraCluster;
using testing::HeldSession;
using testing::ServiceProcess;

testing::NodeOptions twoNodesAndAnArbitrator(const std::string& sstMethod) {
  testing::NodeOptions options;
  options.nodes = 2;
  options.arbitrator = true;
  options.sstMethod = sstMethod;
  return options;
}

// Enough rows that a transfer lasts several seconds on a quiet machine.
constexpr int fillMegabytes = 100;

std::string localState(const GaleraCluster& cluster) {
  return cluster.statusValue("wsrep_local_state_comment", 1);
}

// The real service's status code for node 1, or for the service given (in
// its own network namespace), for `path`.
unsigned serviceAnswer(const ServiceProcess* service = nullptr, const std::string& path = "/") {
  testing::ExchangeOptions options;
  if (service != nullptr) options.networkOf = service->networkOf();
  const auto answer =
      testing::parseAnswer(testing::exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", options).received);
  return answer ? static_cast<unsigned>(std::stoi(answer->statusLine.substr(9, 3))) : 0;
}

// Node 2's vellorin, as the package sets it up, with its data directory for
// /live; in a network namespace of its own, since node 1's has port 9200.
std::unique_ptr<ServiceProcess> joinersService(const GaleraCluster& cluster) {
  return std::make_unique<ServiceProcess>(
      std::map<std::string, std::string>{{"MYSQL_SOCKET", cluster.socketPath(2)},
                                         {"VELLORIN_OUT_WHEN_REJECTING", "1"},
                                         {"VELLORIN_PATHS", "1"},
                                         {"VELLORIN_DATADIR", cluster.dataDir(2)}},
      std::vector<std::string>{}, true, testing::ServiceLaunch{.ownNetwork = true, .fileLimit = {}, .runAs = {}});
}

// Stamps a directory and everything directly in it as last written `ago`.
void writtenAgo(const std::filesystem::path& directory, std::chrono::seconds ago) {
  const timespec when{static_cast<time_t>(std::time(nullptr) - ago.count()), 0};
  const timespec both[2] = {when, when};
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    utimensat(AT_FDCWD, entry.path().c_str(), both, AT_SYMLINK_NOFOLLOW);
  utimensat(AT_FDCWD, directory.c_str(), both, 0);
}

struct TransferCase {
  const char* name;
  const char* method;
  unsigned answerWithSetting;  // for node 1 while it is the donor
};

void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class DonorTransferTest : public ::testing::TestWithParam<TransferCase> {
 protected:
  static void SetUpTestSuite() { initialiseDatabaseLibrary(); }
};

// What counts is what the answers were while node 1 was the donor before
// and after them: at the transfer's edges the state moves under a sample.
TEST_P(DonorTransferTest, DonorAnswersFollowTheMethod) {
  GaleraCluster cluster(twoNodesAndAnArbitrator(GetParam().method));
  cluster.fill(1, fillMegabytes);
  ServiceProcess service({{"MYSQL_SOCKET", cluster.socketPath(1)}, {"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}});
  const auto joiner = joinersService(cluster);
  ConnectionSettings withoutSetting;
  withoutSetting.socketPath = cluster.socketPath(1);

  cluster.stopNode(2);
  ASSERT_EQ(serviceAnswer(), 200u) << "node 1 and the arbitrator keep quorum";
  auto rejoined = std::async(std::launch::async, [&cluster] { cluster.startNodeBySst(2); });
  int donorSamples = 0, writesThrough = 0;
  std::map<unsigned, int> withSetting, without, joinerLive, joinerReady;
  while (rejoined.wait_for(0s) != std::future_status::ready) {
    if (localState(cluster) != "Donor/Desynced") {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const unsigned answer = serviceAnswer();
    const unsigned plain = static_cast<unsigned>(testing::runCheck(withoutSetting).status);
    // The joiner, while it has no socket: alive by its data directory alone.
    const unsigned live = serviceAnswer(joiner.get(), "/live");
    const unsigned ready = serviceAnswer(joiner.get(), "/ready");
    // A write through the donor, while it is one, for the method that keeps it writable.
    bool wrote = false;
    if (GetParam().answerWithSetting == 200 && writesThrough == 0) {
      cluster.sql("INSERT INTO galera_node_fill.t (b) VALUES ('written during the transfer')", 1);
      wrote = true;
    }
    if (localState(cluster) != "Donor/Desynced") continue;
    ++donorSamples;
    ++withSetting[answer];
    ++without[plain];
    ++joinerLive[live];
    ++joinerReady[ready];
    writesThrough += wrote;
  }
  rejoined.get();
  EXPECT_EQ(joinerLive[200], donorSamples) << "the joiner in its transfer was not alive: 503 " << joinerLive[503];
  EXPECT_EQ(joinerReady[503], donorSamples) << "a joiner in its transfer was ready";
  EXPECT_GE(donorSamples, 3) << "the transfer was too short to watch";
  EXPECT_EQ(withSetting[GetParam().answerWithSetting], donorSamples) << "200: " << withSetting[200] << ", 503: "
                                                                     << withSetting[503];
  EXPECT_EQ(without[503], donorSamples) << "without the setting a donor is out";
  if (GetParam().answerWithSetting == 200) {
    EXPECT_EQ(writesThrough, 1) << "no write went through the donor";
  }
  std::cout << GetParam().method << " transfer: " << donorSamples << " samples while node 1 was the donor; with the "
            << "setting 200: " << withSetting[200] << ", 503: " << withSetting[503] << "; without 200: " << without[200]
            << ", 503: " << without[503] << "; the joiner's /live 200: " << joinerLive[200] << "\n";

  // A transfer killed midway, with the joiner's every process: its marker
  // stays in the data directory for ever. Fresh, it counts as a transfer at
  // work; once nothing has been written there for two minutes, no more.
  cluster.stopNode(2);
  auto again = std::async(std::launch::async, [&cluster] { cluster.startNodeBySst(2); });
  while (localState(cluster) != "Donor/Desynced" && again.wait_for(100ms) != std::future_status::ready) {
  }
  ASSERT_EQ(localState(cluster), "Donor/Desynced") << "the second transfer never began";
  cluster.stopNode(2);
  EXPECT_THROW(again.get(), std::runtime_error) << "the killed joiner came back";
  const std::filesystem::path data = cluster.dataDir(2);
  ASSERT_TRUE(std::filesystem::exists(data / "sst_in_progress")) << "the killed transfer left no marker";
  const unsigned fresh = serviceAnswer(joiner.get(), "/live");
  writtenAgo(data, 120s);
  if (std::filesystem::exists(data / ".sst")) writtenAgo(data / ".sst", 120s);
  EXPECT_EQ(serviceAnswer(joiner.get(), "/live"), 503u) << "a dead transfer's marker kept the joiner alive";
  EXPECT_EQ(fresh, 200u) << "a transfer just killed is not told from one at work";
}

// mariabackup copies while the donor goes on; rsync holds a global read lock.
INSTANTIATE_TEST_SUITE_P(Methods, DonorTransferTest,
                         ::testing::Values(TransferCase{"mariabackup", "mariabackup", 200},
                                           TransferCase{"rsync", "rsync", 503}),
                         testing::CaseName());

class DesyncOnPurposeTest : public ::testing::Test {
 protected:
  // Node 1's local state follows a desync or its end a moment later (longer
  // on a busy machine); the bound only catches a node that never shows it.
  static void awaitLocalState(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (localState(*cluster) != wanted) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("node 1 never showed " + wanted + ", still " + localState(*cluster));
      std::this_thread::sleep_for(20ms);
    }
  }

  // Back in sync before the next way.
  static void expectSyncedAgain() {
    awaitLocalState("Synced");
    EXPECT_EQ(serviceAnswer(), 200u);
  }

  static void SetUpTestSuite() {
    initialiseDatabaseLibrary();
    cluster = std::make_unique<GaleraCluster>(twoNodesAndAnArbitrator("mariabackup"));
  }
  static void TearDownTestSuite() { cluster.reset(); }
  static inline std::unique_ptr<GaleraCluster> cluster;
};

// On a node configured for mariabackup, with the setting on. A read lock
// held by hand shows nothing an account without privileges can tell from a
// donor's transfer: it is answered 200 (docs/load-balancers.md says so).
TEST_F(DesyncOnPurposeTest, EachWayAndItsAnswer) {
  ServiceProcess service({{"MYSQL_SOCKET", cluster->socketPath(1)}, {"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}});
  EXPECT_EQ(serviceAnswer(), 200u);
  {
    SCOPED_TRACE("wsrep_desync");
    cluster->sql("SET GLOBAL wsrep_desync=ON", 1);
    awaitLocalState("Donor/Desynced");
    EXPECT_EQ(serviceAnswer(), 503u);
    cluster->sql("SET GLOBAL wsrep_desync=OFF", 1);
  }
  expectSyncedAgain();
  {
    SCOPED_TRACE("flush tables with read lock");
    HeldSession lock(cluster->socketPath(1), "FLUSH TABLES WITH READ LOCK");
    awaitLocalState("Donor/Desynced");
    EXPECT_EQ(serviceAnswer(), 200u) << "the server now shows a read lock: keep such a node out";
    SCOPED_TRACE("and wsrep_sst_donor_rejects_queries");
    cluster->sql("SET GLOBAL wsrep_sst_donor_rejects_queries=ON", 1);
    EXPECT_EQ(serviceAnswer(), 503u);
    cluster->sql("SET GLOBAL wsrep_sst_donor_rejects_queries=OFF", 1);
  }
  expectSyncedAgain();
}

}  // namespace
}  // namespace vellorin
