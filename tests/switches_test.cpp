// The two switches an operator may set beyond the plain verdict, against a
// scripted server: a drain file and donors kept in. Off, they must leave the
// check exactly as it is: the same statement, nothing more read.
#include <gtest/gtest.h>

#include <filesystem>

#include "case_name.hpp"
#include "fake_mysql_server.hpp"
#include "probe/drain_file.hpp"
#include "probe/node_state.hpp"
#include "run_check.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using testing::FakeMysqlScript;
using testing::FakeMysqlServer;
using Rows = FakeMysqlScript::Rows;
using testing::TemporaryDirectory;

Rows nodeRows(const char* localState) {
  return {{"wsrep_cluster_status", "Primary"}, {"wsrep_local_state_comment", localState}, {"wsrep_ready", "ON"}};
}

// The donor query's rows, as the server names them.
Rows donorRows(const char* method, const char* rejects, const char* desync, const char* desyncCount) {
  return {{"WSREP_SST_METHOD", method},
          {"WSREP_SST_DONOR_REJECTS_QUERIES", rejects},
          {"WSREP_DESYNC", desync},
          {"WSREP_DESYNC_COUNT", desyncCount}};
}

// The plain settings for the scripted server; each test switches on what it needs.
ConnectionSettings settingsFor(const FakeMysqlServer& server) {
  ConnectionSettings settings;
  settings.socketPath = server.socketPath();
  return settings;
}

struct DonorCase {
  const char* name;
  Rows donor;
  CheckResult expected;
};

void PrintTo(const DonorCase& c, std::ostream* out) { *out << c.name; }

class DonorTest : public ::testing::TestWithParam<DonorCase> {};

// With the switch on, a Donor/Desynced node costs one more statement on the
// same connection, and only a donor of a transfer that leaves it writable,
// desynced for that transfer alone, is kept in.
TEST_P(DonorTest, KeptInOnlyWhenEverythingSaysSo) {
  FakeMysqlScript script;
  script.rows = nodeRows("Donor/Desynced");
  script.laterRows = GetParam().donor;
  FakeMysqlServer server(script);
  ConnectionSettings settings = settingsFor(server);
  settings.availableWhenDonor = true;
  EXPECT_EQ(testing::runCheck(settings), GetParam().expected);
  ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1].queries, (std::vector<std::string>{std::string(nodeStateQuery), std::string(donorStateQuery)}));
  EXPECT_TRUE(connections[1].endedWithQuit);
}

INSTANTIATE_TEST_SUITE_P(
    Donors, DonorTest,
    ::testing::Values(
        DonorCase{"mariabackup_donor", donorRows("mariabackup", "OFF", "OFF", "1"), CheckResult::healthy()},
        DonorCase{"rsync_donor", donorRows("rsync", "OFF", "OFF", "1"), CheckResult::failed()},
        DonorCase{"rsync_wan_donor", donorRows("rsync_wan", "OFF", "OFF", "1"), CheckResult::failed()},
        DonorCase{"mysqldump_donor", donorRows("mysqldump", "OFF", "OFF", "1"), CheckResult::failed()},
        DonorCase{"unknown_method", donorRows("xtrabackup-v2", "OFF", "OFF", "1"), CheckResult::failed()},
        DonorCase{"method_in_other_case", donorRows("MariaBackup", "OFF", "OFF", "1"), CheckResult::failed()},
        DonorCase{"rejects_queries", donorRows("mariabackup", "ON", "OFF", "1"), CheckResult::failed()},
        DonorCase{"desynced_by_hand", donorRows("mariabackup", "OFF", "ON", "1"), CheckResult::failed()},
        DonorCase{"desynced_by_hand_during_transfer", donorRows("mariabackup", "OFF", "ON", "2"), CheckResult::failed()},
        DonorCase{"desynced_twice", donorRows("mariabackup", "OFF", "OFF", "2"), CheckResult::failed()},
        DonorCase{"desync_count_zero", donorRows("mariabackup", "OFF", "OFF", "0"), CheckResult::failed()},
        DonorCase{"a_variable_missing", [] {
                    Rows rows = donorRows("mariabackup", "OFF", "OFF", "1");
                    rows.pop_back();
                    return rows;
                  }(),
                  CheckResult::failed()},
        DonorCase{"null_value", {{"WSREP_SST_METHOD", std::nullopt}}, CheckResult::failed()},
        DonorCase{"later_row_wins", [] {
                    Rows rows = donorRows("rsync", "OFF", "OFF", "1");
                    rows.push_back({"WSREP_SST_METHOD", "mariabackup"});
                    return rows;
                  }(),
                  CheckResult::healthy()}),
    testing::CaseName());

// Off, or for any state but Donor/Desynced, the check sends its one
// statement and nothing more.
TEST(DonorSwitch, NoExtraStatementUnlessOnAndDonor) {
  struct Case {
    const char* localState;
    bool on;
    CheckResult expected;
  };
  for (const Case& c : {Case{"Donor/Desynced", false, CheckResult::failed()},
                        Case{"Synced", true, CheckResult::healthy()}, Case{"Joined", true, CheckResult::failed()},
                        Case{"non-Primary", true, CheckResult::failed()}, Case{"not ready", true, CheckResult::failed()}}) {
    SCOPED_TRACE(std::string(c.localState) + (c.on ? " on" : " off"));
    FakeMysqlScript script;
    script.rows = nodeRows(c.localState);
    // A donor of a component that is not Primary, or not ready, is out without asking more.
    if (std::string(c.localState) == "non-Primary") script.rows = {{"wsrep_cluster_status", "non-Primary"},
                                                                   {"wsrep_local_state_comment", "Donor/Desynced"},
                                                                   {"wsrep_ready", "ON"}};
    if (std::string(c.localState) == "not ready") script.rows = {{"wsrep_cluster_status", "Primary"},
                                                                 {"wsrep_local_state_comment", "Donor/Desynced"},
                                                                 {"wsrep_ready", "OFF"}};
    script.laterRows = donorRows("mariabackup", "OFF", "OFF", "1");
    FakeMysqlServer server(script);
    ConnectionSettings settings = settingsFor(server);
    settings.availableWhenDonor = c.on;
    EXPECT_EQ(testing::runCheck(settings), c.expected);
    ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));
    EXPECT_EQ(server.connections().at(1).queries, std::vector<std::string>{std::string(nodeStateQuery)});
  }
}

// A donor query that names nothing establishes nothing: out.
TEST(DonorSwitch, EmptyDonorAnswerKeepsTheNodeOut) {
  FakeMysqlScript script;
  script.rows = nodeRows("Donor/Desynced");
  script.laterRows = Rows{};
  FakeMysqlServer server(script);
  ConnectionSettings settings = settingsFor(server);
  settings.availableWhenDonor = true;
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
}

struct DrainCase {
  const char* name;
  const char* localState;
  bool fileThere;
  CheckResult expected;
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

class DrainTest : public ::testing::TestWithParam<DrainCase> {};

// A drained node is answered 404 only while it could serve: a broken one is
// out whatever the file says.
TEST_P(DrainTest, FileTurnsOnlyAHealthyAnswerInto404) {
  FakeMysqlScript script;
  script.rows = nodeRows(GetParam().localState);
  FakeMysqlServer server(script);
  const TemporaryDirectory directory;
  if (GetParam().fileThere) directory.create("drain");
  ConnectionSettings settings = settingsFor(server);
  settings.drainFile = directory / "drain";
  EXPECT_EQ(testing::runCheck(settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Drain, DrainTest,
    ::testing::Values(DrainCase{"healthy_and_drained", "Synced", true, CheckResult::drained()},
                      DrainCase{"healthy_not_drained", "Synced", false, CheckResult::healthy()},
                      DrainCase{"unhealthy_and_drained", "Donor/Desynced", true, CheckResult::failed()},
                      DrainCase{"unhealthy_not_drained", "Joined", false, CheckResult::failed()}),
    testing::CaseName());

// A donor kept in is as healthy as a Synced node: drained, it is answered 404.
TEST(DrainFile, DrainsADonorKeptIn) {
  FakeMysqlScript script;
  script.rows = nodeRows("Donor/Desynced");
  script.laterRows = donorRows("mariabackup", "OFF", "OFF", "1");
  FakeMysqlServer server(script);
  const TemporaryDirectory directory;
  directory.create("drain");
  ConnectionSettings settings = settingsFor(server);
  settings.availableWhenDonor = true;
  settings.drainFile = directory / "drain";
  EXPECT_EQ(testing::runCheck(settings), CheckResult::drained());
}

TEST(DrainFile, EachCheckLooksAfresh) {
  FakeMysqlScript script;
  script.rows = nodeRows("Synced");
  FakeMysqlServer server(script);
  const TemporaryDirectory directory;
  ConnectionSettings settings = settingsFor(server);
  settings.drainFile = directory / "drain";
  EXPECT_EQ(testing::runCheck(settings), CheckResult::healthy());
  directory.create("drain");
  EXPECT_EQ(testing::runCheck(settings), CheckResult::drained());
  std::filesystem::remove(directory / "drain");
  EXPECT_EQ(testing::runCheck(settings), CheckResult::healthy());
  // A path that cannot be looked at is not a drain.
  directory.create("file");
  settings.drainFile = directory / "file/drain";
  EXPECT_EQ(testing::runCheck(settings), CheckResult::healthy());
}

// Only "no such file" is absent; any other error is not a drain either, but
// is told apart so that vellorin-check can show it.
TEST(DrainFile, WhatALookFinds) {
  const TemporaryDirectory directory;
  directory.create("file");
  std::filesystem::create_symlink(directory / "missing", directory / "dangling");
  std::filesystem::create_symlink(directory / "loop", directory / "loop");
  EXPECT_EQ(lookAtDrainFile(directory / "absent").state, DrainFileLook::State::absent);
  EXPECT_EQ(lookAtDrainFile(directory / "dangling").state, DrainFileLook::State::absent);
  const DrainFileLook present = lookAtDrainFile(directory / "file");
  EXPECT_EQ(present.state, DrainFileLook::State::present);
  EXPECT_GT(present.since.tv_sec, 0);
  const DrainFileLook throughAFile = lookAtDrainFile(directory / "file/drain");
  EXPECT_EQ(throughAFile.state, DrainFileLook::State::unreadable);
  EXPECT_EQ(throughAFile.error, ENOTDIR);
  const DrainFileLook loop = lookAtDrainFile(directory / "loop");
  EXPECT_EQ(loop.state, DrainFileLook::State::unreadable);
  EXPECT_EQ(loop.error, ELOOP);
}

}  // namespace
}  // namespace vellorin
