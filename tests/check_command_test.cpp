// vellorin-check against the scripted fake server and against the real
// service: for every fault, the command's exit status is the service's
// answer for the same state and its report names the reason; bad usage is
// status 3; --service and --healthcheck ask a running vellorin.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <utility>

#include "case_name.hpp"
#include "check_command.hpp"
#include "fake_mysql_server.hpp"
#include "run_check.hpp"
#include "service_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using testing::FakeMysqlScript;
using testing::FakeMysqlServer;
using testing::runCheckCommand;
using Row = std::vector<std::optional<std::string>>;

const Row primary{"wsrep_cluster_status", "Primary"};
const Row synced{"wsrep_local_state_comment", "Synced"};
const Row readyOn{"wsrep_ready", "ON"};

FakeMysqlScript withRows(std::vector<Row> rows) {
  FakeMysqlScript script;
  script.rows = std::move(rows);
  return script;
}

FakeMysqlScript healthy() { return withRows({primary, synced, readyOn}); }

template <class Change>
FakeMysqlScript healthyExcept(Change change) {
  FakeMysqlScript script = healthy();
  change(script);
  return script;
}

struct FaultCase {
  const char* name;
  FakeMysqlScript script;
  int exitStatus;         // 0 in the pool; 1 out on purpose or on the way back; 2 a fault
  const char* firstLine;  // what the first line starts with
  const char* reason;     // a part of the report that names the reason
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CheckCommandFaultTest, ExitStatusIsTheServicesAnswerAndTheReportNamesTheReason) {
  FakeMysqlServer server(GetParam().script);
  ConnectionSettings settings;
  settings.socketPath = server.socketPath();
  ::testing::internal::CaptureStderr();  // the service's own wire-fault lines
  const bool serviceSaysHealthy = testing::runCheck(settings) == CheckResult::healthy();
  ::testing::internal::GetCapturedStderr();

  const auto started = std::chrono::steady_clock::now();
  const auto outcome = runCheckCommand({{"MYSQL_SOCKET", server.socketPath()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "every wait is bounded";
  EXPECT_EQ(outcome.status, GetParam().exitStatus) << outcome.output;
  EXPECT_EQ(serviceSaysHealthy, outcome.status == 0) << "the command and the service disagree";
  EXPECT_EQ(outcome.firstLine().rfind(GetParam().firstLine, 0), 0u) << outcome.output;
  EXPECT_NE(outcome.firstLine().find(" | time="), std::string::npos) << "performance data";
  EXPECT_NE(outcome.output.find(GetParam().reason), std::string::npos) << outcome.output;
  // Standard error holds only the probe's own diagnostic lines, as the service logs them.
  std::istringstream errors(outcome.errors);
  for (std::string line; std::getline(errors, line);) EXPECT_EQ(line.rfind("[mysql] ", 0), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckCommandFaultTest,
    ::testing::Values(
        FaultCase{"healthy", healthy(), 0, "GALERA OK - Primary, Synced, ON", "200 OK"},
        FaultCase{"desynced", withRows({primary, {"wsrep_local_state_comment", "Donor/Desynced"}, readyOn}),
                  1, "GALERA WARNING - local state Donor/Desynced", "donor for a state transfer"},
        FaultCase{"joining", withRows({primary, {"wsrep_local_state_comment", "Joining"}, readyOn}),
                  1, "GALERA WARNING - local state Joining", "receives a state transfer"},
        FaultCase{"joined", withRows({primary, {"wsrep_local_state_comment", "Joined"}, readyOn}),
                  1, "GALERA WARNING - local state Joined", "catching up"},
        // The state explains a joiner's wsrep_ready OFF; outside a Primary
        // component the same state is a fault.
        FaultCase{"joining_not_ready", withRows({primary, {"wsrep_local_state_comment", "Joining"}, {"wsrep_ready", "OFF"}}),
                  1, "GALERA WARNING - local state Joining, not ready (OFF)", "receives a state transfer"},
        FaultCase{"desynced_outside_primary",
                  withRows({{"wsrep_cluster_status", "non-Primary"}, {"wsrep_local_state_comment", "Donor/Desynced"}, readyOn}),
                  2, "GALERA CRITICAL - cluster status non-Primary, local state Donor/Desynced", "lost quorum"},
        FaultCase{"non_primary", withRows({{"wsrep_cluster_status", "non-Primary"}, synced, readyOn}),
                  2, "GALERA CRITICAL - cluster status non-Primary", "lost quorum"},
        FaultCase{"not_ready", withRows({primary, synced, {"wsrep_ready", "OFF"}}),
                  2, "GALERA CRITICAL - not ready (OFF)", "does not accept queries"},
        FaultCase{"ready_row_absent", withRows({primary, synced}), 2, "GALERA CRITICAL - not ready (absent)",
                  "wsrep_ready                absent"},
        FaultCase{"not_galera", withRows({}), 2, "GALERA CRITICAL - not a Galera node", "no wsrep status variables"},
        FaultCase{"refused_login", healthyExcept([](auto& s) { s.refuseLogin = true; }),
                  2, "GALERA CRITICAL - login refused for 'root'", "CREATE USER 'vellorin'@'localhost'"},
        FaultCase{"silent_server", healthyExcept([](auto& s) { s.greeting = FakeMysqlScript::Greeting::Silent; }),
                  2, "GALERA CRITICAL - server silent past the 1 s limit", "did not answer within 1 s"},
        FaultCase{"silent_after_login",
                  healthyExcept([](auto& s) { s.greeting = FakeMysqlScript::Greeting::SilentAfterGreeting; }),
                  2, "GALERA CRITICAL - server silent past the 1 s limit", "did not answer within 1 s"},
        FaultCase{"clear_text_method", healthyExcept([](auto& s) { s.authPlugin = "mysql_clear_password"; }),
                  2, "GALERA CRITICAL - authentication method refused", "mysql_clear_password"},
        FaultCase{"dialog_method", healthyExcept([](auto& s) { s.authPlugin = "dialog"; }),
                  2, "GALERA CRITICAL - authentication method refused", "dialog"},
        FaultCase{"query_refused", healthyExcept([](auto& s) { s.queryError = 1047; }),
                  2, "GALERA CRITICAL - query failed", "(error 1047)"},
        FaultCase{"closed_in_the_rows", healthyExcept([](auto& s) { s.closeMidResult = true; }),
                  2, "GALERA CRITICAL - rows failed", "Lost connection to server during query"},
        FaultCase{"three_columns", healthyExcept([](auto& s) { s.columns.push_back("Extra"); }),
                  2, "GALERA CRITICAL - unexpected status answer", "3 columns"}),
    testing::CaseName());

TEST(CheckCommand, MissingSocketNamesThePathAndTheVariable) {
  const auto outcome = runCheckCommand({{"MYSQL_SOCKET", "/nonexistent/vellorin/mysql.sock"}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.firstLine().rfind("GALERA CRITICAL - no socket at /nonexistent/vellorin/mysql.sock", 0), 0u)
      << outcome.output;
  EXPECT_NE(outcome.output.find("MYSQL_SOCKET sets the path"), std::string::npos) << outcome.output;
}

TEST(CheckCommand, JsonIsOneObjectWithStepsValuesAndReasons) {
  FakeMysqlServer server(withRows({primary, {"wsrep_local_state_comment", "Donor/Desynced"}}));
  const auto outcome = runCheckCommand({{"MYSQL_SOCKET", server.socketPath()}}, "--json");
  EXPECT_EQ(outcome.status, 1);
  // One line, parsed by a real JSON reader.
  EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << outcome.output;
  const auto parsed = testing::runShell("printf '%s' " + testing::shellQuoted(outcome.output) +
                                        " | python3 -c 'import json,sys; o=json.load(sys.stdin); "
                                        "print(o[\"status\"], [s[\"step\"] for s in o[\"steps\"]], o[\"values\"], "
                                        "o[\"reasons\"][0][\"summary\"])'");
  EXPECT_EQ(parsed.output,
            "503 ['connect', 'ping', 'connect', 'query', 'rows'] {'wsrep_cluster_status': 'Primary', "
            "'wsrep_local_state_comment': 'Donor/Desynced', 'wsrep_ready': None} local state Donor/Desynced\n");
}

struct UsageCase {
  const char* name;
  const char* arguments;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CheckCommandUsageTest, BadInputGetsOneUsageLineAndStatus3) {
  const auto outcome = runCheckCommand({}, GetParam().arguments);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors.rfind("usage: vellorin-check ", 0), 0u) << outcome.errors;
  EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << "one line";
}

INSTANTIATE_TEST_SUITE_P(Usage, CheckCommandUsageTest,
                         ::testing::Values(UsageCase{"unknown_option", "--verbose"},
                                           UsageCase{"stray_word", "now"},
                                           UsageCase{"zero_interval", "--follow 0"},
                                           UsageCase{"word_interval", "--follow soon"},
                                           UsageCase{"https_url", "--service https://127.0.0.1:9200/"},
                                           UsageCase{"port_out_of_range", "--service http://127.0.0.1:70000/"},
                                           UsageCase{"no_host", "--service http:///"},
                                           UsageCase{"service_and_follow", "--service --follow"},
                                           UsageCase{"healthcheck_and_json", "--healthcheck --json"},
                                           UsageCase{"healthcheck_https_url", "--healthcheck https://127.0.0.1:9200/"},
                                           UsageCase{"service_and_healthcheck", "--service --healthcheck"}),
                         testing::CaseName());

// --service against the real binary on its real port (this test binary
// has a network namespace of its own); --healthcheck is the same check with
// Docker's HEALTHCHECK statuses, 1 where --service gives 2.
// The operator's switches, as the command reads them from the service's
// environment: its exit status, first line, report and JSON for each.
struct SwitchCase {
  const char* name;
  FakeMysqlScript script;
  std::map<std::string, std::string> switches;  // besides MYSQL_SOCKET; "@DRAIN@" is an existing drain file
  CheckResult serviceAnswer;                    // what the service answers for the same state
  int status;
  const char* firstLine;
  const char* report;  // a part of the text report
  const char* json;    // a part of the --json object
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CheckCommandSwitchTest, ReportsWhatTheSwitchesMadeOfTheAnswer) {
  FakeMysqlServer server(GetParam().script);
  const testing::TemporaryDirectory directory;
  directory.create("drain");
  std::map<std::string, std::string> environment{{"MYSQL_SOCKET", server.socketPath()}};
  for (auto [name, value] : GetParam().switches) environment[name] = value == "@DRAIN@" ? directory / "drain" : value;
  if (GetParam().status != 3) {
    ConnectionSettings settings;
    settings.socketPath = server.socketPath();
    settings.drainFile = environment.contains("VELLORIN_DRAIN_FILE") ? environment["VELLORIN_DRAIN_FILE"] : "";
    settings.availableWhenDonor = environment["VELLORIN_AVAILABLE_WHEN_DONOR"] == "1";
    EXPECT_EQ(testing::runCheck(settings), GetParam().serviceAnswer) << "the table's answer is not the service's";
  }
  const auto text = runCheckCommand(environment);
  EXPECT_EQ(text.status, GetParam().status) << text.output;
  EXPECT_EQ(text.firstLine().rfind(GetParam().firstLine, 0), 0u) << text.output;
  EXPECT_NE(text.output.find(GetParam().report), std::string::npos) << text.output;
  const auto json = runCheckCommand(environment, "--json");
  EXPECT_EQ(json.status, GetParam().status) << json.output;
  EXPECT_NE(json.output.find(GetParam().json), std::string::npos) << json.output;
}

FakeMysqlScript donor(const char* method) {
  FakeMysqlScript script = withRows({primary, {"wsrep_local_state_comment", "Donor/Desynced"}, readyOn});
  script.laterRows = FakeMysqlScript::Rows{{"WSREP_SST_METHOD", method},
                                           {"WSREP_SST_DONOR_REJECTS_QUERIES", "OFF"},
                                           {"WSREP_DESYNC", "OFF"},
                                           {"WSREP_DESYNC_COUNT", "1"}};
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CheckCommandSwitchTest,
    ::testing::Values(
        SwitchCase{"drained", healthy(), {{"VELLORIN_DRAIN_FILE", "@DRAIN@"}}, CheckResult::drained(), 1,
                   "GALERA WARNING - drained (since ", "verdict 404 DRAIN: drained", "\"drained\":true"},
        SwitchCase{"drain_file_set_not_there", healthy(), {{"VELLORIN_DRAIN_FILE", "/nonexistent/drain"}},
                   CheckResult::healthy(), 0, "GALERA OK - Primary, Synced, ON", "drained no: no drain file",
                   "\"drained\":false"},
        SwitchCase{"donor_kept_in", donor("mariabackup"), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}},
                   CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Donor/Desynced, ON; donor kept in: mariabackup, not desynced by hand",
                   "wsrep_desync_count               1", "\"kept_in\":true"},
        SwitchCase{"donor_not_kept_in", donor("rsync"), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}},
                   CheckResult::failed(), 1,
                   "GALERA WARNING - local state Donor/Desynced, donor not kept in: the transfer method blocks the "
                   "donor (rsync)",
                   "verdict 503 FAIL", "\"kept_in\":false"},
        SwitchCase{"refused_setting", healthy(), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "yes"}}, CheckResult::failed(), 3,
                   "GALERA UNKNOWN - VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not 'yes'",
                   "VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1", "\"status\":null"}),
    testing::CaseName());

struct ServiceCase {
  const char* name;
  bool nodeHealthy;
  int status;
  int healthcheckStatus;
  const char* firstLine;
  bool drained = false;
};

void PrintTo(const ServiceCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandServiceTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(CheckCommandServiceTest, ExitStatusFollowsTheServicesAnswer) {
  FakeMysqlServer server(GetParam().nodeHealthy ? healthy() : withRows({}));
  const testing::TemporaryDirectory directory;
  directory.create("drain");
  std::map<std::string, std::string> environment{{"MYSQL_SOCKET", server.socketPath()}};
  if (GetParam().drained) environment["VELLORIN_DRAIN_FILE"] = directory / "drain";
  testing::ServiceProcess service(environment);
  for (const char* arguments : {"--service", "--service http://localhost:9200/"}) {
    const auto outcome = runCheckCommand({}, arguments);
    EXPECT_EQ(outcome.status, GetParam().status) << arguments << ": " << outcome.output;
    EXPECT_EQ(outcome.firstLine().rfind(GetParam().firstLine, 0), 0u) << outcome.output;
  }
  for (const char* arguments : {"--healthcheck", "--healthcheck http://localhost:9200/"}) {
    const auto outcome = runCheckCommand({}, arguments);
    EXPECT_EQ(outcome.status, GetParam().healthcheckStatus) << arguments << ": " << outcome.output;
    EXPECT_EQ(outcome.firstLine().rfind(GetParam().firstLine, 0), 0u) << outcome.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Service, CheckCommandServiceTest,
    ::testing::Values(ServiceCase{"healthy_node", true, 0, 0, "GALERA OK - vellorin at http://"},
                      ServiceCase{"failing_node", false, 2, 1, "GALERA CRITICAL - vellorin at http://"},
                      ServiceCase{"drained_node", true, 1, 1, "GALERA WARNING - vellorin at http://", true}),
    testing::CaseName());

TEST(CheckCommandService, NoServiceIsCritical) {
  for (const auto& [arguments, status] : {std::pair{"--service", 2}, std::pair{"--healthcheck", 1}}) {
    const auto outcome = runCheckCommand({}, arguments);
    EXPECT_EQ(outcome.status, status) << arguments;
    EXPECT_EQ(outcome.firstLine().rfind("GALERA CRITICAL - no answer from vellorin at http://127.0.0.1:9200/: "
                                        "Connection refused",
                                        0),
              0u)
        << arguments << ": " << outcome.output;
  }
}

TEST(CheckCommandService, SilentServiceIsCriticalWithinTheLimit) {
  // A listener that accepts and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9200);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = runCheckCommand({}, "--service");
  const auto took = std::chrono::steady_clock::now() - started;
  close(listener);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.firstLine().find("no answer within 5 s"), std::string::npos) << outcome.output;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30)) << "bounded";
}

}  // namespace
}  // namespace vellorin
