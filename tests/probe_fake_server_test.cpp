// The check against a scripted server: the faults and odd answers a real
// server will not produce on demand, and the exact bytes the check sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "case_name.hpp"
#include "fake_mysql_server.hpp"
#include "health_oracle.hpp"
#include "parsec.hpp"
#include "run_check.hpp"

namespace vellorin {
namespace {

using testing::FakeMysqlScript;
using testing::FakeMysqlServer;
using Rows = std::vector<std::vector<std::optional<std::string>>>;
using std::chrono::steady_clock;

const Rows healthyRows = {
    {"wsrep_cluster_status", "Primary"}, {"wsrep_local_state_comment", "Synced"}, {"wsrep_ready", "ON"}};

ConnectionSettings settingsFor(const FakeMysqlServer& server) {
  ConnectionSettings settings;
  settings.socketPath = server.socketPath();
  return settings;
}

int diagnosticLines(const std::string& stderrText) {
  int lines = 0;
  static const std::regex diagnostic(R"(^\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, diagnostic)) << line;
    ++lines;
  }
  return lines;
}

struct RowsCase {
  const char* name;
  Rows rows;
  CheckResult expected;
  std::vector<std::string> columns = {"Variable_name", "Value"};
};

void PrintTo(const RowsCase& c, std::ostream* out) { *out << c.name; }

class RowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(RowsTest, VerdictFollowsTheRowsByteForByte) {
  FakeMysqlScript script;
  script.rows = GetParam().rows;
  script.columns = GetParam().columns;
  FakeMysqlServer server(script);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testing::runCheck(settingsFor(server)), GetParam().expected);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "odd rows are answers, not wire faults";
  // The tests' own oracle reads the same rows the same way.
  testing::StatusRows oracle;
  for (const auto& row : GetParam().rows) {
    if (GetParam().columns.size() != 2) oracle.takeOddRow();
    else oracle.take(row.at(0), row.size() > 1 ? row[1] : std::nullopt);
  }
  EXPECT_EQ(oracle.health() == testing::NodeHealth::healthy, GetParam().expected == CheckResult::healthy());
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Rows, RowsTest,
    ::testing::Values(
        RowsCase{"healthy", healthyRows, CheckResult::healthy()},
        RowsCase{"any_order", {healthyRows[2], healthyRows[0], healthyRows[1]}, CheckResult::healthy()},
        RowsCase{"other_names_ignored",
                 {{"wsrep_cluster_size", "3"}, healthyRows[0], {"wsrep_local_state", "4"}, healthyRows[1],
                  healthyRows[2], {"WSREP_READY", "OFF"}},
                 CheckResult::healthy()},
        RowsCase{"later_row_wins_to_healthy",
                 {{"wsrep_ready", "OFF"}, healthyRows[0], healthyRows[1], healthyRows[2]},
                 CheckResult::healthy()},
        RowsCase{"later_row_wins_to_failed",
                 {healthyRows[0], healthyRows[1], healthyRows[2], {"wsrep_cluster_status", "non-Primary"}},
                 CheckResult::failed()},
        RowsCase{"no_rows", {}, CheckResult::failed()},
        RowsCase{"missing_local_state", {healthyRows[0], healthyRows[2]}, CheckResult::failed()},
        RowsCase{"missing_ready", {healthyRows[0], healthyRows[1]}, CheckResult::failed()},
        RowsCase{"missing_cluster_status", {healthyRows[1], healthyRows[2]}, CheckResult::failed()},
        RowsCase{"lower_case_value", {{"wsrep_cluster_status", "primary"}, healthyRows[1], healthyRows[2]},
                 CheckResult::failed()},
        RowsCase{"lower_case_on", {healthyRows[0], healthyRows[1], {"wsrep_ready", "on"}}, CheckResult::failed()},
        RowsCase{"trailing_space", {healthyRows[0], {"wsrep_local_state_comment", "Synced "}, healthyRows[2]},
                 CheckResult::failed()},
        RowsCase{"leading_space", {healthyRows[0], healthyRows[1], {"wsrep_ready", " ON"}}, CheckResult::failed()},
        RowsCase{"upper_case_name_not_matched",
                 {{"WSREP_CLUSTER_STATUS", "Primary"}, healthyRows[1], healthyRows[2]},
                 CheckResult::failed()},
        RowsCase{"value_with_nul_after_text", {healthyRows[0], healthyRows[1], {"wsrep_ready", "ON\0X"s}},
                 CheckResult::failed()},
        RowsCase{"name_with_nul_after_text", {healthyRows[0], healthyRows[1], {"wsrep_ready\0"s, "ON"}},
                 CheckResult::failed()},
        RowsCase{"desynced", {healthyRows[0], {"wsrep_local_state_comment", "Donor/Desynced"}, healthyRows[2]},
                 CheckResult::failed()},
        RowsCase{"null_value", {healthyRows[0], healthyRows[1], {"wsrep_ready", std::nullopt}},
                 CheckResult::failed()},
        RowsCase{"null_in_an_ignored_row_still_fails",
                 {healthyRows[0], {"wsrep_cluster_size", std::nullopt}, healthyRows[1], healthyRows[2]},
                 CheckResult::failed()},
        RowsCase{"null_name_fails_even_before_good_rows",
                 {{std::nullopt, "x"}, healthyRows[0], healthyRows[1], healthyRows[2]},
                 CheckResult::failed()},
        RowsCase{"three_columns",
                 {{"wsrep_cluster_status", "Primary", "x"},
                  {"wsrep_local_state_comment", "Synced", "x"},
                  {"wsrep_ready", "ON", "x"}},
                 CheckResult::failed(),
                 {"Variable_name", "Value", "Extra"}},
        RowsCase{"one_column", {{"wsrep_cluster_status"}}, CheckResult::failed(), {"Variable_name"}}),
    testing::CaseName());

TEST(FakeServerWire, HealthyCheckSendsPingThenTheExactQueryAndQuitsBothConnections) {
  FakeMysqlScript script;
  script.rows = healthyRows;
  FakeMysqlServer server(script);
  ASSERT_EQ(testing::runCheck(settingsFor(server)), CheckResult::healthy());
  ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));

  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u) << "one probe connection, one query connection";
  EXPECT_EQ(connections[0].commands, (std::vector<std::uint8_t>{0x0e, 0x01})) << "COM_PING, COM_QUIT";
  EXPECT_EQ(connections[1].commands, (std::vector<std::uint8_t>{0x03, 0x01})) << "COM_QUERY, COM_QUIT";
  ASSERT_EQ(connections[1].queries.size(), 1u);
  EXPECT_EQ(connections[1].queries[0],
            "\nSHOW GLOBAL STATUS\n"
            "WHERE Variable_name IN ('wsrep_cluster_status','wsrep_local_state_comment','wsrep_ready');\n");
  EXPECT_EQ(connections[1].queries[0].size(), 111u);
  for (const auto& connection : connections) {
    EXPECT_TRUE(connection.endedWithQuit);
    EXPECT_EQ(connection.user, "root");
    EXPECT_EQ(connection.attributes.count("program_name"), 1u);
    if (connection.attributes.count("program_name")) {
      EXPECT_EQ(connection.attributes.at("program_name"), "vellorin");
    }
  }
}

TEST(FakeServerWire, ConfiguredUserIsTheOneThatLogsIn) {
  FakeMysqlScript script;
  script.rows = healthyRows;
  FakeMysqlServer server(script);
  ConnectionSettings settings = settingsFor(server);
  settings.user = "vellorin";
  settings.password = "secret";
  ASSERT_EQ(testing::runCheck(settings), CheckResult::healthy());
  for (const auto& connection : server.connections()) EXPECT_EQ(connection.user, "vellorin");
}

TEST(FakeServerWire, ManyChecksAtOnceEachUseTheirOwnConnections) {
  // On a starved machine (neighbours, or an emulated CPU) 32 checks at once
  // can meet their one-second limits before this process's own server
  // thread answers: such a run is tried again. A check that failed before
  // any limit could pass is a fault, and so is a third run with failures.
  constexpr std::size_t checks = 32;
  for (int attempt = 1;; ++attempt) {
    FakeMysqlScript script;
    script.rows = healthyRows;
    FakeMysqlServer server(script);
    const auto started = std::chrono::steady_clock::now();
    const auto results = testing::runChecks(settingsFor(server), checks);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto healthy = static_cast<std::size_t>(std::count(results.begin(), results.end(), CheckResult::healthy()));
    if (healthy == checks) {
      ASSERT_TRUE(server.waitForEndedConnections(2 * checks, std::chrono::seconds(10)));
      EXPECT_EQ(server.connections().size(), 2 * checks);
      return;
    }
    ASSERT_GE(took, std::chrono::seconds(1))
        << checks - healthy << " of " << checks << " checks failed before any time limit could pass";
    ASSERT_LT(attempt, 3) << checks - healthy << " of " << checks << " checks failed in each of three runs";
    std::cerr << "run " << attempt << ": " << checks - healthy << " of " << checks
              << " checks met a time limit on a busy machine; running again\n";
  }
}

TEST(FakeServerWire, FailedProbeNeverOpensTheQueryConnection) {
  FakeMysqlScript script;
  script.refuseLogin = true;
  FakeMysqlServer server(script);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testing::runCheck(settingsFor(server)), CheckResult::failed());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a refused login is an answer, not a wire fault";
  ASSERT_TRUE(server.waitForEndedConnections(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.connections().size(), 1u);
}

struct FaultCase {
  const char* name;
  FakeMysqlScript script;
  int diagnostics;  // "[mysql] " lines expected on standard error
  std::chrono::milliseconds atLeast{0};
};

FakeMysqlScript withHealthyRows(FakeMysqlScript script) {
  script.rows = healthyRows;
  return script;
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, FailsWithinTheLimitsAndReportsOnlyWireFaults) {
  FakeMysqlServer server(GetParam().script);
  ::testing::internal::CaptureStderr();
  const auto started = steady_clock::now();
  const CheckResult result = testing::runCheck(settingsFor(server));
  const auto took = steady_clock::now() - started;
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, CheckResult::failed());
  EXPECT_EQ(diagnosticLines(errors), GetParam().diagnostics) << errors;
  EXPECT_GE(took, GetParam().atLeast);
  EXPECT_LT(took, std::chrono::seconds(5)) << "every wait is bounded";
}

FakeMysqlScript greeting(FakeMysqlScript::Greeting kind) {
  FakeMysqlScript script = withHealthyRows({});
  script.greeting = kind;
  return script;
}

FakeMysqlScript authPlugin(std::string plugin) {
  FakeMysqlScript script = withHealthyRows({});
  script.authPlugin = std::move(plugin);
  return script;
}

FakeMysqlScript closingMidResult() {
  FakeMysqlScript script = withHealthyRows({});
  script.closeMidResult = true;
  return script;
}

FakeMysqlScript queryRefused() {
  FakeMysqlScript script = withHealthyRows({});
  script.queryError = 1047;  // what a node not yet ready answers
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"no_greeting", greeting(FakeMysqlScript::Greeting::Silent), 1, std::chrono::milliseconds(900)},
        FaultCase{"no_answer_to_login", greeting(FakeMysqlScript::Greeting::SilentAfterGreeting), 1,
                  std::chrono::milliseconds(900)},
        FaultCase{"clear_text_password_method", authPlugin("mysql_clear_password"), 1},
        FaultCase{"dialog_method", authPlugin("dialog"), 1},
        FaultCase{"sha256_password_method", authPlugin("sha256_password"), 1},
        FaultCase{"closed_in_the_middle_of_the_rows", closingMidResult(), 1},
        FaultCase{"query_refused", queryRefused(), 0}),
    testing::CaseName());

TEST(FakeServerWire, RefusedAuthMethodNeverReceivesThePassword) {
  FakeMysqlServer server(authPlugin("mysql_clear_password"));
  ConnectionSettings settings = settingsFor(server);
  settings.password = "do-not-send";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("do-not-send"), std::string::npos);
  ASSERT_TRUE(server.waitForEndedConnections(1, std::chrono::seconds(5)));
  EXPECT_TRUE(server.connections().at(0).commands.empty()) << "the login never completed";
}

// What each allowed method puts on the wire for a password: the last
// authentication answer before the login's result, and whether it is the
// password itself.
struct AllowedMethodCase {
  const char* name;
  const char* plugin;
  bool askFullAuthentication;
  std::size_t lastAnswerSize;  // bytes, or 0 when the answer is the password in clear
};

void PrintTo(const AllowedMethodCase& c, std::ostream* out) { *out << c.name; }

class AllowedMethodTest : public ::testing::TestWithParam<AllowedMethodCase> {};

TEST_P(AllowedMethodTest, SendsWhatTheDocsSay) {
  const bool parsec = std::string(GetParam().plugin) == "parsec";
  if (parsec) {
    if (const auto missing = testing::parsecMissingFromClientLibrary()) {
      VELLORIN_SKIP_WITHOUT_PARSEC(*missing);
    }
  }
  const std::string password = "only-the-server-may-know";
  FakeMysqlScript script = withHealthyRows(authPlugin(GetParam().plugin));
  script.askFullAuthentication = GetParam().askFullAuthentication;
  FakeMysqlServer server(script);
  ConnectionSettings settings = settingsFor(server);
  settings.password = password;
  EXPECT_EQ(testing::runCheck(settings), CheckResult::healthy());
  ASSERT_TRUE(server.waitForEndedConnections(2, std::chrono::seconds(5)));
  for (const auto& connection : server.connections()) {
    ASSERT_FALSE(connection.authAnswers.empty());
    const std::string& last = connection.authAnswers.back();
    if (GetParam().lastAnswerSize == 0) {
      EXPECT_EQ(last, password + '\0') << "the password in clear, as the docs warn";
    } else {
      EXPECT_EQ(last.size(), GetParam().lastAnswerSize);
      EXPECT_EQ(last.find(password), std::string::npos);
    }
    for (std::size_t i = 0; i + 1 < connection.authAnswers.size(); ++i)
      EXPECT_EQ(connection.authAnswers[i].find(password), std::string::npos) << "answer " << i;
    if (parsec) {
      // The login's native scramble, the empty request for the ext-salt,
      // then the client's nonce and signature.
      ASSERT_EQ(connection.authAnswers.size(), 3u);
      EXPECT_EQ(connection.authAnswers[1], "") << "asks for the salt before it answers";
    }
  }
}

// native: SHA-1 scramble; ed25519: a signature of the server's scramble;
// parsec: its own 32-byte nonce and a signature of both nonces, made with a
// key derived from the password and the server's salt; caching_sha2: a
// SHA-256 scramble while the server has the account's hash cached, the
// password itself (over a Unix socket, which Connector/C counts as secure)
// when it asks for full authentication.
INSTANTIATE_TEST_SUITE_P(
    Methods, AllowedMethodTest,
    ::testing::Values(AllowedMethodCase{"mysql_native_password", "mysql_native_password", false, 20},
                      AllowedMethodCase{"client_ed25519", "client_ed25519", false, 64},
                      AllowedMethodCase{"parsec", "parsec", false, 32 + 64},
                      AllowedMethodCase{"caching_sha2_password_cached", "caching_sha2_password", false, 32},
                      AllowedMethodCase{"caching_sha2_password_full_authentication", "caching_sha2_password", true, 0}),
    testing::CaseName());

TEST(MissingServer, SocketThatDoesNotExistFailsQuietly) {
  ConnectionSettings settings;
  settings.socketPath = "/nonexistent/vellorin/mysql.sock";
  ::testing::internal::CaptureStderr();
  const auto started = steady_clock::now();
  EXPECT_EQ(testing::runCheck(settings), CheckResult::failed());
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vellorin
