// What an operator may switch on beyond the plain verdict, against a
// scripted server: a drain file, donors kept in, a node rejecting queries
// out, a limit on the receive queue, and the answers per path. Off, they
// must leave the check exactly as it is: the same statement, nothing more
// read.
#include <gtest/gtest.h>

#include <filesystem>

#include "case_name.hpp"
#include "fake_mysql_server.hpp"
#include "probe/drain_file.hpp"
#include "probe/node_state.hpp"
#include "probe/purpose.hpp"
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
  for (const char* absent : {"absent", "dangling"}) {
    const Outcome<DrainFileLook> look = lookAtDrainFile(directory / absent);
    ASSERT_TRUE(look) << absent;
    EXPECT_EQ(look->state, DrainFileLook::State::absent) << absent;
    EXPECT_FALSE(drainFileSeen(look));
  }
  const Outcome<DrainFileLook> present = lookAtDrainFile(directory / "file");
  ASSERT_TRUE(present);
  EXPECT_TRUE(drainFileSeen(present));
  EXPECT_GT(present->since.tv_sec, 0);
  // Neither seen nor ruled out: not drained, and the reason kept.
  const Outcome<DrainFileLook> throughAFile = lookAtDrainFile(directory / "file/drain");
  ASSERT_FALSE(throughAFile);
  EXPECT_FALSE(drainFileSeen(throughAFile));
  EXPECT_EQ(throughAFile.failure().code, ENOTDIR);
  EXPECT_EQ(throughAFile.failure().text, "the drain file cannot be looked at (Not a directory)");
  const Outcome<DrainFileLook> loop = lookAtDrainFile(directory / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.failure().code, ELOOP);
}

// The server's switches, as SHOW GLOBAL VARIABLES names them; a nullptr
// value leaves the row out.
Rows switchesRows(const char* rejectQueries, const char* readOnly) {
  Rows rows;
  if (rejectQueries != nullptr) rows.push_back({"wsrep_reject_queries", rejectQueries});
  if (readOnly != nullptr) rows.push_back({"read_only", readOnly});
  return rows;
}

struct ServerSwitchesCase {
  const char* name;
  Purpose purpose;
  bool outWhenRejecting;
  const char* localState;
  Rows switches;
  bool drained;
  CheckResult expected;
  bool switchesAsked;  // the second statement went out
};

void PrintTo(const ServerSwitchesCase& c, std::ostream* out) { *out << c.name; }

class ServerSwitchesTest : public ::testing::TestWithParam<ServerSwitchesCase> {};

// Rejecting queries puts a node out for every asker when the operator says
// so, and for a writer always; read-only only for a writer. The switches
// are asked in one statement more, only when they matter and the node
// could otherwise serve; a switch that is not there keeps the node out;
// and every reason to be out beats the drain's 404.
TEST_P(ServerSwitchesTest, RejectingAndReadOnly) {
  const ServerSwitchesCase& c = GetParam();
  FakeMysqlScript script;
  script.rows = nodeRows(c.localState);
  script.rowsForQueriesNaming = {{"wsrep_reject_queries", c.switches}};
  FakeMysqlServer server(script);
  const TemporaryDirectory directory;
  if (c.drained) directory.create("drain");
  ConnectionSettings settings = settingsFor(server);
  settings.outWhenRejecting = c.outWhenRejecting;
  settings.drainFile = directory / "drain";
  EXPECT_EQ(testing::runCheck(settings, c.purpose), c.expected);
  ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));
  std::vector<std::string> queries{std::string(nodeStateQuery)};
  if (c.switchesAsked) queries.emplace_back(serverSwitchesQuery);
  EXPECT_EQ(server.connections().at(1).queries, queries);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ServerSwitchesTest,
    ::testing::Values(
        ServerSwitchesCase{"ready_rejecting_not_asked", Purpose::ready, false, "Synced", switchesRows("ALL", "OFF"),
                           false, CheckResult::healthy(), false},
        ServerSwitchesCase{"ready_none", Purpose::ready, true, "Synced", switchesRows("NONE", "OFF"), false,
                           CheckResult::healthy(), true},
        ServerSwitchesCase{"ready_all", Purpose::ready, true, "Synced", switchesRows("ALL", "OFF"), false,
                           CheckResult::failed(), true},
        ServerSwitchesCase{"ready_all_kill", Purpose::ready, true, "Synced", switchesRows("ALL_KILL", "OFF"), false,
                           CheckResult::failed(), true},
        ServerSwitchesCase{"ready_read_only_serves_readers", Purpose::ready, true, "Synced", switchesRows("NONE", "ON"),
                           false, CheckResult::healthy(), true},
        ServerSwitchesCase{"ready_rejecting_unreadable", Purpose::ready, true, "Synced", switchesRows(nullptr, "OFF"),
                           false, CheckResult::failed(), true},
        ServerSwitchesCase{"ready_other_case", Purpose::ready, true, "Synced", switchesRows("none", "OFF"), false,
                           CheckResult::failed(), true},
        ServerSwitchesCase{"ready_rejecting_beats_drain", Purpose::ready, true, "Synced", switchesRows("ALL", "OFF"),
                           true, CheckResult::failed(), true},
        ServerSwitchesCase{"ready_drained_otherwise", Purpose::ready, true, "Synced", switchesRows("NONE", "OFF"), true,
                           CheckResult::drained(), true},
        ServerSwitchesCase{"unhealthy_asks_nothing_more", Purpose::write, true, "Donor/Desynced",
                           switchesRows("NONE", "OFF"), false, CheckResult::failed(), false},
        ServerSwitchesCase{"write_serves", Purpose::write, false, "Synced", switchesRows("NONE", "OFF"), false,
                           CheckResult::healthy(), true},
        ServerSwitchesCase{"write_rejecting_without_the_setting", Purpose::write, false, "Synced",
                           switchesRows("ALL", "OFF"), false, CheckResult::failed(), true},
        ServerSwitchesCase{"write_read_only", Purpose::write, false, "Synced", switchesRows("NONE", "ON"), false,
                           CheckResult::failed(), true},
        ServerSwitchesCase{"write_read_only_no_lock", Purpose::write, false, "Synced", switchesRows("NONE", "NO_LOCK"),
                           false, CheckResult::failed(), true},
        ServerSwitchesCase{"write_read_only_unreadable", Purpose::write, false, "Synced", switchesRows("NONE", nullptr),
                           false, CheckResult::failed(), true},
        ServerSwitchesCase{"write_read_only_beats_drain", Purpose::write, false, "Synced", switchesRows("NONE", "ON"),
                           true, CheckResult::failed(), true},
        ServerSwitchesCase{"write_drained", Purpose::write, false, "Synced", switchesRows("NONE", "OFF"), true,
                           CheckResult::drained(), true}),
    testing::CaseName());

// A donor kept in is asked its switches after its own variables, on the same connection.
TEST(ServerSwitches, DonorKeptInIsAskedItsSwitchesToo) {
  for (const auto& [rejectQueries, expected] :
       {std::pair{"NONE", CheckResult::healthy()}, std::pair{"ALL", CheckResult::failed()}}) {
    SCOPED_TRACE(rejectQueries);
    FakeMysqlScript script;
    script.rows = nodeRows("Donor/Desynced");
    script.laterRows = donorRows("mariabackup", "OFF", "OFF", "1");
    script.rowsForQueriesNaming = {{"wsrep_reject_queries", switchesRows(rejectQueries, "OFF")}};
    FakeMysqlServer server(script);
    ConnectionSettings settings = settingsFor(server);
    settings.availableWhenDonor = true;
    settings.outWhenRejecting = true;
    EXPECT_EQ(testing::runCheck(settings), expected);
    ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));
    EXPECT_EQ(server.connections().at(1).queries,
              (std::vector<std::string>{std::string(nodeStateQuery), std::string(donorStateQuery),
                                        std::string(serverSwitchesQuery)}));
  }
}

struct QueueCase {
  const char* name;
  std::optional<std::uint64_t> limit;
  std::optional<std::optional<std::string>> queue;  // the row's value (nullopt inside: NULL); none: no row
  CheckResult expected;
};

void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

class RecvQueueTest : public ::testing::TestWithParam<QueueCase> {};

// With a limit, the queue is read in the same statement as the three
// values, and a node is out while more write sets wait than the limit; a
// queue that cannot be read keeps it out. Without one, the statement is the
// plain one and a queue row changes nothing.
TEST_P(RecvQueueTest, OutWhileAboveTheLimit) {
  const QueueCase& c = GetParam();
  FakeMysqlScript script;
  script.rows = nodeRows("Synced");
  if (c.queue) script.rows.push_back({"wsrep_local_recv_queue", *c.queue});
  FakeMysqlServer server(script);
  ConnectionSettings settings = settingsFor(server);
  settings.maxRecvQueue = c.limit;
  EXPECT_EQ(testing::runCheck(settings), c.expected);
  ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));
  EXPECT_EQ(server.connections().at(1).queries,
            std::vector<std::string>{std::string(c.limit ? nodeStateWithQueueQuery : nodeStateQuery)});
}

INSTANTIATE_TEST_SUITE_P(
    Queue, RecvQueueTest,
    ::testing::Values(
        QueueCase{"no_limit_any_queue", std::nullopt, std::optional<std::string>("900"), CheckResult::healthy()},
        QueueCase{"empty_queue_limit_zero", 0, std::optional<std::string>("0"), CheckResult::healthy()},
        QueueCase{"one_waiting_limit_zero", 0, std::optional<std::string>("1"), CheckResult::failed()},
        QueueCase{"at_the_limit", 16, std::optional<std::string>("16"), CheckResult::healthy()},
        QueueCase{"above_the_limit", 16, std::optional<std::string>("17"), CheckResult::failed()},
        QueueCase{"largest", 18446744073709551615u, std::optional<std::string>("18446744073709551615"),
                  CheckResult::healthy()},
        QueueCase{"no_queue_row", 16, std::nullopt, CheckResult::failed()},
        QueueCase{"null_queue", 16, std::optional<std::string>(), CheckResult::failed()},
        QueueCase{"empty_value", 16, std::optional<std::string>(""), CheckResult::failed()},
        QueueCase{"not_a_count", 16, std::optional<std::string>("3.5"), CheckResult::failed()},
        QueueCase{"negative", 16, std::optional<std::string>("-1"), CheckResult::failed()},
        QueueCase{"past_the_largest", 16, std::optional<std::string>("18446744073709551616"), CheckResult::failed()}),
    testing::CaseName());

// A node too far behind is out, drained or not.
TEST(RecvQueue, BehindBeatsTheDrain) {
  FakeMysqlScript script;
  script.rows = nodeRows("Synced");
  script.rows.push_back({"wsrep_local_recv_queue", "5"});
  FakeMysqlServer server(script);
  const TemporaryDirectory directory;
  directory.create("drain");
  ConnectionSettings settings = settingsFor(server);
  settings.maxRecvQueue = 4;
  settings.drainFile = directory / "drain";
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
  settings.maxRecvQueue = 5;
  EXPECT_EQ(testing::runCheck(settings), CheckResult::drained());
}

}  // namespace
}  // namespace vellorin
