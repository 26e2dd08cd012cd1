// vellorin-check against the scripted fake server and against the real
// service: for every fault, the command's exit status is the service's
// answer for the same state and its report names the reason; bad usage is
// status 3 with an UNKNOWN line; --service and --healthcheck ask a running
// vellorin; the plugin conventions (--help, --version, --timeout, a first
// line no value can split) and --follow's lines.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "case_name.hpp"
#include "vellorin_check.hpp"
#include "probe/purpose.hpp"
#include "probe/settings.hpp"
#include "fake_mysql_server.hpp"
#include "run_check.hpp"
#include "service_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using testing::FakeMysqlScript;
using testing::FakeMysqlServer;
using testing::runVellorinCheck;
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

// The first line's end: the one '|', then the check's time as plugins give
// it (value, unit, empty warning and critical thresholds, least value 0).
const std::regex performanceData(R"([^|]* \| time=\d+\.\d{3}s;;;0$)");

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
  const auto outcome = runVellorinCheck({{"MYSQL_SOCKET", server.socketPath()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "every wait is bounded";
  EXPECT_EQ(outcome.status, GetParam().exitStatus) << outcome.output;
  EXPECT_EQ(serviceSaysHealthy, outcome.status == 0) << "the command and the service disagree";
  EXPECT_EQ(outcome.firstLine().rfind(GetParam().firstLine, 0), 0u) << outcome.output;
  EXPECT_TRUE(std::regex_search(outcome.firstLine(), performanceData)) << outcome.firstLine();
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
  const auto outcome = runVellorinCheck({{"MYSQL_SOCKET", "/nonexistent/vellorin/mysql.sock"}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.firstLine().rfind("GALERA CRITICAL - no socket at /nonexistent/vellorin/mysql.sock", 0), 0u)
      << outcome.output;
  EXPECT_NE(outcome.output.find("MYSQL_SOCKET sets the path"), std::string::npos) << outcome.output;
}

TEST(CheckCommand, JsonIsOneObjectWithStepsValuesAndReasons) {
  FakeMysqlServer server(withRows({primary, {"wsrep_local_state_comment", "Donor/Desynced"}}));
  const auto outcome = runVellorinCheck({{"MYSQL_SOCKET", server.socketPath()}}, "--json");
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
  const char* reason;  // the UNKNOWN line's text
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Monitoring systems show standard output: it says what was wrong, as the
// one line; standard error has the usage line. --json does not change it:
// the arguments are what is wrong.
TEST_P(CheckCommandUsageTest, BadInputGetsAnUnknownLineAUsageLineAndStatus3) {
  const auto outcome = runVellorinCheck({}, GetParam().arguments);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.output, std::string("GALERA UNKNOWN - ") + GetParam().reason + "\n");
  EXPECT_EQ(outcome.errors.rfind("usage: vellorin-check ", 0), 0u) << outcome.errors;
  EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << "one line";
}

INSTANTIATE_TEST_SUITE_P(
    Usage, CheckCommandUsageTest,
    ::testing::Values(
        UsageCase{"unknown_option", "--verbose", "unknown argument: --verbose"},
        UsageCase{"unknown_option_with_json", "--json --foo", "unknown argument: --foo"},
        UsageCase{"stray_word", "now", "unknown argument: now"},
        UsageCase{"zero_interval", "--follow 0", "not an interval from 0.1 to 86400 seconds: 0"},
        UsageCase{"word_interval", "--follow soon", "not an interval from 0.1 to 86400 seconds: soon"},
        UsageCase{"https_url", "--service https://127.0.0.1:9200/", "not an http:// URL: https://127.0.0.1:9200/"},
        UsageCase{"port_out_of_range", "--service http://127.0.0.1:70000/",
                  "not an http:// URL: http://127.0.0.1:70000/"},
        UsageCase{"no_host", "--service http:///", "not an http:// URL: http:///"},
        UsageCase{"service_and_follow", "--service --follow", "--service takes neither --follow nor --json"},
        UsageCase{"healthcheck_and_json", "--healthcheck --json", "--healthcheck takes neither --follow nor --json"},
        UsageCase{"healthcheck_https_url", "--healthcheck https://127.0.0.1:9200/",
                  "not an http:// URL: https://127.0.0.1:9200/"},
        UsageCase{"service_and_healthcheck", "--service --healthcheck", "one of --service and --healthcheck, once"},
        UsageCase{"timeout_without_seconds", "-t", "-t needs SECONDS"},
        UsageCase{"zero_timeout", "--timeout 0", "not a timeout from 0.1 to 86400 seconds: 0"},
        UsageCase{"word_timeout", "-t soon", "not a timeout from 0.1 to 86400 seconds: soon"},
        UsageCase{"timeout_over_a_day", "-t 86401", "not a timeout from 0.1 to 86400 seconds: 86401"},
        UsageCase{"follow_with_timeout", "--follow -t 10", "--follow takes no --timeout: it runs until stopped"},
        UsageCase{"path_without_path", "--path", "--path needs PATH"},
        UsageCase{"path_not_a_path", "--path live", "not a path beginning with /: live"},
        UsageCase{"path_twice", "--path /live --path /write", "one --path"},
        UsageCase{"service_and_path", "--service --path /live", "--service takes its path in the URL, not --path"}),
    testing::CaseName());

std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(VELLORIN_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// --version gives the version project() sets, and the manual page is of
// that version; --help names every option the manual page lists and every
// exit status.
TEST(CheckCommand, VersionAndHelpAgreeWithTheProjectAndTheManualPage) {
  std::smatch match;
  const std::string cmake = sourceFile("CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, match, std::regex(R"(project\(vellorin VERSION ([0-9.]+))")));
  const std::string version = match[1];
  const std::string page = sourceFile("docs/vellorin-check.1");
  ASSERT_TRUE(std::regex_search(page, match, std::regex(R"re(^\.TH VELLORIN-CHECK 1 \S+ "vellorin ([0-9.]+)")re")));
  EXPECT_EQ(match[1], version) << "the manual page's version";
  for (const char* option : {"-V", "--version"}) {
    const auto outcome = runVellorinCheck({}, option);
    EXPECT_EQ(outcome.status, 0) << option;
    EXPECT_EQ(outcome.output, "vellorin-check " + version + "\n") << option;
  }

  for (const char* option : {"-h", "--help"}) {
    const auto help = runVellorinCheck({}, option);
    EXPECT_EQ(help.status, 0) << option;
    EXPECT_EQ(help.output.rfind("usage: vellorin-check ", 0), 0u) << help.output;
    // Every option the page's OPTIONS section tags (.TP, then .B or .BR).
    const auto begin = page.find(".SH OPTIONS");
    const std::string options = page.substr(begin, page.find(".SH ", begin + 1) - begin);
    std::vector<std::string> tagged;
    const std::regex tag(R"(\.TP\n\.BR? ([^\n]*))");
    for (auto at = std::sregex_iterator(options.begin(), options.end(), tag); at != std::sregex_iterator(); ++at) {
      const std::regex word(R"(\\-\\?-?[a-zA-Z-]+)");
      const std::string line = (*at)[1];
      for (auto w = std::sregex_iterator(line.begin(), line.end(), word); w != std::sregex_iterator(); ++w) {
        std::string name = std::regex_replace(w->str(), std::regex(R"(\\)"), "");
        tagged.push_back(name);
      }
    }
    EXPECT_GE(tagged.size(), 10u) << "the page's options were not found";
    for (const std::string& name : tagged)
      EXPECT_TRUE(std::regex_search(help.output, std::regex("(^|\\n|, ) *" + name + "\\b"))) << name << " in --help";
    for (const char* status : {"0  OK", "1  WARNING", "2  CRITICAL", "3  UNKNOWN"})
      EXPECT_NE(help.output.find(std::string("\n  ") + status), std::string::npos) << status;
  }
}

// Whatever a value holds, the first line stays one line with one '|': a
// '|' becomes '/', a control character '?'.
struct NastyValueCase {
  const char* name;
  std::map<std::string, std::string> environment;  // "@SERVER@" is the socket of a server that refuses logins
  const char* arguments;
  int status;
  const char* text;  // the first line, up to its performance data
};

void PrintTo(const NastyValueCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandNastyValueTest : public ::testing::TestWithParam<NastyValueCase> {};

TEST_P(CheckCommandNastyValueTest, FirstLineStaysOneLineWithOneSeparator) {
  FakeMysqlServer server(healthyExcept([](auto& s) { s.refuseLogin = true; }));
  std::map<std::string, std::string> environment = GetParam().environment;
  for (auto& [name, value] : environment)
    if (value == "@SERVER@") value = server.socketPath();
  const auto outcome = runVellorinCheck(environment, GetParam().arguments);
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.output;
  const std::string line = outcome.firstLine();
  EXPECT_EQ(line.rfind(GetParam().text, 0), 0u) << line;
  if (GetParam().status == 3) {
    EXPECT_EQ(outcome.output, std::string(GetParam().text) + "\n") << "one line, no performance data";
  } else {
    EXPECT_TRUE(std::regex_match(line.substr(std::string(GetParam().text).size()),
                                 std::regex(R"( \| time=\d+\.\d{3}s;;;0)")))
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    NastyValues, CheckCommandNastyValueTest,
    ::testing::Values(
        NastyValueCase{"socket_path", {{"MYSQL_SOCKET", "/nonexistent/a|b\nGALERA OK - x | time=1s\r"}}, "", 2,
                       "GALERA CRITICAL - no socket at /nonexistent/a/b?GALERA OK - x / time=1s?"},
        NastyValueCase{"user_name", {{"MYSQL_SOCKET", "@SERVER@"}, {"MYSQL_USER", "ro|ot\n\t\x7f"}}, "", 2,
                       "GALERA CRITICAL - login refused for 'ro/ot?\?\?'"},
        NastyValueCase{"service_url", {}, "--service 'http://127.0.0.1:1/a|b'", 2,
                       "GALERA CRITICAL - no answer from vellorin at http://127.0.0.1:1/a/b: Connection refused"},
        NastyValueCase{"argument", {}, "'--x|y\nGALERA OK'", 3, "GALERA UNKNOWN - unknown argument: --x/y?GALERA OK"},
        NastyValueCase{"refused_setting",
                       {{"MYSQL_SOCKET", "@SERVER@"}, {"VELLORIN_AVAILABLE_WHEN_DONOR", "1|\n"}},
                       "",
                       3,
                       "GALERA UNKNOWN - VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not '1/?'"}),
    testing::CaseName());

// -t cuts the run off wherever it is: in the database client's loop on a
// silent server (the check itself would wait 1 s), in --service's exchange
// with a silent service (5 s). The output is the timed-out line alone.
struct TimeoutCase {
  const char* name;
  FakeMysqlScript script;
  bool silentService;  // a listener on the service's port that never answers
  const char* arguments;
  int status;
  const char* output;  // all of it, or for a check that finished, how it starts
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// A listener that accepts and never answers, on the service's port.
class SilentService {
 public:
  SilentService() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9200);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
      close(listener_);
      throw std::runtime_error("cannot listen on 127.0.0.1:9200");
    }
  }
  ~SilentService() { close(listener_); }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

 private:
  int listener_;
};

TEST_P(CheckCommandTimeoutTest, EndsTheRunWithItsOwnLine) {
  FakeMysqlServer server(GetParam().script);
  std::optional<SilentService> service;
  if (GetParam().silentService) service.emplace();
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = runVellorinCheck({{"MYSQL_SOCKET", server.socketPath()}}, GetParam().arguments);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "bounded";
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.output;
  if (GetParam().status == 0) {
    EXPECT_EQ(outcome.output.rfind(GetParam().output, 0), 0u) << outcome.output;
    EXPECT_NE(outcome.output.find("\nverdict 200 OK: the node may take traffic\n"), std::string::npos)
        << "the whole report, held back until the run ended: " << outcome.output;
  } else {
    EXPECT_EQ(outcome.output, GetParam().output);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, CheckCommandTimeoutTest,
    ::testing::Values(
        TimeoutCase{"silent_server", healthyExcept([](auto& s) { s.greeting = FakeMysqlScript::Greeting::Silent; }),
                    false, "-t 0.3", 3, "GALERA UNKNOWN - timed out after 0.3 s\n"},
        TimeoutCase{"silent_after_login",
                    healthyExcept([](auto& s) { s.greeting = FakeMysqlScript::Greeting::SilentAfterGreeting; }),
                    false, "--timeout 0.25", 3, "GALERA UNKNOWN - timed out after 0.25 s\n"},
        TimeoutCase{"silent_server_json",
                    healthyExcept([](auto& s) { s.greeting = FakeMysqlScript::Greeting::Silent; }), false,
                    "--json -t 0.3", 3,
                    "{\"status\":null,\"healthy\":false,\"summary\":\"timed out after 0.3 s\"}\n"},
        TimeoutCase{"healthy_within", healthy(), false, "-t 30", 0, "GALERA OK - Primary, Synced, ON | time="},
        TimeoutCase{"silent_service", healthy(), true, "--service -t 1", 3, "GALERA UNKNOWN - timed out after 1 s\n"},
        TimeoutCase{"silent_service_healthcheck", healthy(), true, "--healthcheck --timeout 1", 1,
                    "GALERA UNKNOWN - timed out after 1 s\n"}),
    testing::CaseName());

// --follow prints a line when only the reason changes (the verdict and the
// three values stay 503 and absent): no socket, then a server that refuses
// the login, then no socket again; as lines and as JSON objects.
struct FollowCase {
  const char* name;
  const char* arguments;
};

void PrintTo(const FollowCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandFollowTest : public ::testing::TestWithParam<FollowCase> {};

TEST_P(CheckCommandFollowTest, PrintsALineWhenOnlyTheReasonChanges) {
  FakeMysqlServer server(healthyExcept([](auto& s) { s.refuseLogin = true; }));
  const testing::TemporaryDirectory directory;
  const std::string socket = directory / "mysql.sock";  // a link to the server's socket, when there
  testing::FollowingCheck follower({{"MYSQL_SOCKET", socket}}, GetParam().arguments);
  follower.waitForLines(1);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // checks with no change print nothing
  std::filesystem::create_symlink(server.socketPath(), socket);
  follower.waitForLines(2);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::filesystem::remove(socket);
  follower.waitForLines(3);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  follower.stop();
  const std::string output = follower.waitForLines(3);

  const std::string noSocket = "no socket at " + socket;
  const std::string refused = "login refused for 'root'";
  std::vector<std::string> lines;
  if (std::string(GetParam().arguments).find("--json") == std::string::npos) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min<std::size_t>(21, line.size())));
    const std::vector<std::string> expected{"503  absent, absent, absent  (" + noSocket + ")",
                                            "503  absent, absent, absent  (" + refused + ")",
                                            "503  absent, absent, absent  (" + noSocket + ")"};
    EXPECT_EQ(lines, expected) << output;
  } else {
    // One object per line, read by a real JSON reader.
    const auto parsed = testing::runShell(
        "printf '%s' " + testing::shellQuoted(output) +
        " | python3 -c 'import json,sys\nfor line in sys.stdin:\n o=json.loads(line); "
        "print(o[\"status\"], o[\"healthy\"], o[\"summary\"], o[\"reasons\"][0][\"summary\"], len(o[\"time\"]))'");
    EXPECT_EQ(parsed.output, "503 False " + noSocket + " " + noSocket + " 19\n503 False " + refused + " " + refused +
                                 " 19\n503 False " + noSocket + " " + noSocket + " 19\n")
        << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Follow, CheckCommandFollowTest,
                         ::testing::Values(FollowCase{"lines", "--follow 0.2"},
                                           FollowCase{"json", "--follow 0.2 --json"}),
                         testing::CaseName());

// It runs until stopped, but not for nobody: once a line cannot be
// written, it ends with status 3. Its reader gone (SIGPIPE is ignored) and
// a full device; the echo tells its status.
TEST(CheckCommandFollow, EndsWhenItsOutputCannotBeWritten) {
  const std::string follow = "env -i MYSQL_SOCKET=/nonexistent/vellorin/mysql.sock timeout 60 " +
                             testing::shellQuoted(VELLORIN_CHECK_BINARY) + " --follow 0.1 2>/dev/null";
  for (const std::string& command : {"{ (sleep 1; " + follow + "; echo $? >&2) | true; } 2>&1",
                                     follow + " >/dev/full; echo $?"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = testing::runShell(command);
    EXPECT_EQ(outcome.output, "3\n") << command;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << command;
  }
}

// --service against the real binary on its real port (this test binary
// has a network namespace of its own); --healthcheck is the same check with
// Docker's HEALTHCHECK statuses, 1 where --service gives 2.
// The operator's switches, as the command reads them from the service's
// environment: its exit status, first line, report and JSON for each.
struct SwitchCase {
  const char* name;
  FakeMysqlScript script;
  std::map<std::string, std::string> switches;  // besides MYSQL_SOCKET; a leading "@DRAIN@" is an existing drain file
  CheckResult serviceAnswer;                    // what the service answers for the same state
  int status;
  const char* firstLine;
  const char* report;  // a part of the text report
  const char* json;    // a part of the --json object
  std::string path = "/";  // the path asked for (--path)
};

// The settings as the service takes them from this environment.
ConnectionSettings settingsTakenFrom(const std::map<std::string, std::string>& environment) {
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  const auto taken = settingsFromEnvironment();
  for (const auto& [name, value] : environment) unsetenv(name.c_str());
  if (!taken) throw std::runtime_error(taken.failure().text);
  return taken->settings;
}

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CheckCommandSwitchTest, ReportsWhatTheSwitchesMadeOfTheAnswer) {
  FakeMysqlServer server(GetParam().script);
  const testing::TemporaryDirectory directory;
  directory.create("drain");
  std::map<std::string, std::string> environment{{"MYSQL_SOCKET", server.socketPath()}};
  for (auto [name, value] : GetParam().switches)
    environment[name] = value.rfind("@DRAIN@", 0) == 0 ? directory / "drain" + value.substr(7) : value;
  if (GetParam().status != 3) {
    const ConnectionSettings settings = settingsTakenFrom(environment);
    const Purpose purpose = answeredPurpose(purposeOfTarget(GetParam().path), settings);
    EXPECT_EQ(testing::runCheck(settings, purpose), GetParam().serviceAnswer) << "the table's answer is not the service's";
  }
  const std::string path = "--path " + GetParam().path;
  const auto text = runVellorinCheck(environment, path);
  EXPECT_EQ(text.status, GetParam().status) << text.output;
  EXPECT_EQ(text.firstLine().rfind(GetParam().firstLine, 0), 0u) << text.output;
  EXPECT_NE(text.output.find(GetParam().report), std::string::npos) << text.output;
  const auto json = runVellorinCheck(environment, path + " --json");
  EXPECT_EQ(json.status, GetParam().status) << json.output;
  EXPECT_NE(json.output.find(GetParam().json), std::string::npos) << json.output;
}

// A healthy node whose server answers its switches so; nullptr leaves a row out.
FakeMysqlScript withSwitches(const char* rejectQueries, const char* readOnly) {
  FakeMysqlScript script = healthy();
  FakeMysqlScript::Rows& rows = script.rowsForQueriesNaming["wsrep_reject_queries"];
  if (rejectQueries != nullptr) rows.push_back({"wsrep_reject_queries", rejectQueries});
  if (readOnly != nullptr) rows.push_back({"read_only", readOnly});
  return script;
}

// A healthy node with this many write sets waiting to be applied.
FakeMysqlScript withQueue(const char* queue) {
  FakeMysqlScript script = healthy();
  script.rows.push_back({"wsrep_local_recv_queue", queue});
  return script;
}

FakeMysqlScript donor(const char* method, const char* desyncCount = "1") {
  FakeMysqlScript script = withRows({primary, {"wsrep_local_state_comment", "Donor/Desynced"}, readyOn});
  script.laterRows = FakeMysqlScript::Rows{{"WSREP_SST_METHOD", method},
                                           {"WSREP_SST_DONOR_REJECTS_QUERIES", "OFF"},
                                           {"WSREP_DESYNC", "OFF"},
                                           {"WSREP_DESYNC_COUNT", desyncCount}};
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
        // A path under a regular file: stat fails with ENOTDIR, and only a file that is seen drains.
        SwitchCase{"drain_file_cannot_be_looked_at", healthy(), {{"VELLORIN_DRAIN_FILE", "@DRAIN@/drain"}},
                   CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Synced, ON; the drain file cannot be looked at (Not a directory) | ",
                   "drained no: the drain file cannot be looked at (Not a directory)",
                   "\"drained\":false,\"error\":\"Not a directory\"}"},
        SwitchCase{"donor_kept_in", donor("mariabackup"), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}},
                   CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Donor/Desynced, ON; donor kept in: mariabackup, not desynced by hand",
                   "wsrep_desync_count               1", "\"kept_in\":true"},
        SwitchCase{"donor_not_kept_in", donor("rsync"), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}},
                   CheckResult::failed(), 1,
                   "GALERA WARNING - local state Donor/Desynced, donor not kept in: the transfer method blocks the "
                   "donor (rsync)",
                   "verdict 503 FAIL", "\"kept_in\":false"},
        SwitchCase{"donor_desynced_twice", donor("mariabackup", "2"), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "1"}},
                   CheckResult::failed(), 1,
                   "GALERA WARNING - local state Donor/Desynced, donor not kept in: desynced for more than its "
                   "transfer (wsrep_desync_count above 1)",
                   "wsrep_desync_count               2",
                   "\"why\":\"desynced for more than its transfer (wsrep_desync_count above 1)\""},
        SwitchCase{"refused_setting", healthy(), {{"VELLORIN_AVAILABLE_WHEN_DONOR", "yes"}}, CheckResult::failed(), 3,
                   "GALERA UNKNOWN - VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not 'yes'",
                   "VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1", "\"status\":null"},
        SwitchCase{"rejecting", withSwitches("ALL", "OFF"), {{"VELLORIN_OUT_WHEN_REJECTING", "1"}},
                   CheckResult::failed(), 1, "GALERA WARNING - rejecting queries (wsrep_reject_queries ALL)",
                   "wsrep_reject_queries       ALL", "\"switches\":{\"wsrep_reject_queries\":\"ALL\",\"read_only\":\"OFF\"}"},
        SwitchCase{"rejecting_without_the_setting", withSwitches("ALL", "OFF"), {}, CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Synced, ON", "verdict 200 OK", "\"healthy\":true"},
        SwitchCase{"switches_unreadable", withSwitches(nullptr, nullptr), {{"VELLORIN_OUT_WHEN_REJECTING", "1"}},
                   CheckResult::failed(), 2, "GALERA CRITICAL - server switches unreadable",
                   "wsrep_reject_queries       absent", "\"wsrep_reject_queries\":null"},
        SwitchCase{"read_only_writer", withSwitches("NONE", "ON"), {{"VELLORIN_PATHS", "1"}}, CheckResult::failed(), 1,
                   "GALERA WARNING - read-only (read_only ON)", "path    /write (VELLORIN_PATHS=1)",
                   "\"path\":\"/write\"", "/write"},
        SwitchCase{"read_only_reader", withSwitches("NONE", "ON"), {{"VELLORIN_PATHS", "1"}}, CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Synced, ON", "path    /ready (VELLORIN_PATHS=1)", "\"path\":\"/ready\"",
                   "/ready"},
        SwitchCase{"read_only_writer_without_paths", withSwitches("NONE", "ON"), {}, CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Synced, ON", "verdict 200 OK", "\"path\":\"/ready\"", "/write"},
        SwitchCase{"behind", withQueue("5"), {{"VELLORIN_MAX_RECV_QUEUE", "2"}}, CheckResult::failed(), 1,
                   "GALERA WARNING - too far behind (receive queue 5, limit 2)", "wsrep_local_recv_queue     5",
                   "\"wsrep_local_recv_queue\":\"5\""},
        SwitchCase{"within_the_limit", withQueue("2"), {{"VELLORIN_MAX_RECV_QUEUE", "2"}}, CheckResult::healthy(), 0,
                   "GALERA OK - Primary, Synced, ON", "queue   out while more than 2 write sets wait",
                   "\"wsrep_local_recv_queue\":\"2\""},
        SwitchCase{"queue_unreadable", healthy(), {{"VELLORIN_MAX_RECV_QUEUE", "2"}}, CheckResult::failed(), 2,
                   "GALERA CRITICAL - receive queue unreadable", "wsrep_local_recv_queue     absent",
                   "\"wsrep_local_recv_queue\":null"},
        SwitchCase{"live_server_refusing_the_login", healthyExcept([](auto& s) { s.refuseLogin = true; }),
                   {{"VELLORIN_PATHS", "1"}}, CheckResult::healthy(), 0, "GALERA OK - alive: the server answered",
                   "verdict 200 OK: the server is alive", "\"path\":\"/live\"", "/live"},
        SwitchCase{"live_server_silent", healthyExcept([](auto& s) { s.greeting = FakeMysqlScript::Greeting::Silent; }),
                   {{"VELLORIN_PATHS", "1"}}, CheckResult::failed(), 2,
                   "GALERA CRITICAL - server silent past the 1 s limit, no data directory to look at",
                   "verdict 503 FAIL: no server answers and no state transfer shows", "\"healthy\":false", "/live"},
        SwitchCase{"queue_refused", healthy(), {{"VELLORIN_MAX_RECV_QUEUE", "16 write sets"}}, CheckResult::failed(),
                   3, "GALERA UNKNOWN - VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits",
                   "not '16 write sets'", "\"status\":null"}),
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
    const auto outcome = runVellorinCheck({}, arguments);
    EXPECT_EQ(outcome.status, GetParam().status) << arguments << ": " << outcome.output;
    EXPECT_EQ(outcome.firstLine().rfind(GetParam().firstLine, 0), 0u) << outcome.output;
  }
  for (const char* arguments : {"--healthcheck", "--healthcheck http://localhost:9200/"}) {
    const auto outcome = runVellorinCheck({}, arguments);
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
    const auto outcome = runVellorinCheck({}, arguments);
    EXPECT_EQ(outcome.status, status) << arguments;
    EXPECT_EQ(outcome.firstLine().rfind("GALERA CRITICAL - no answer from vellorin at http://127.0.0.1:9200/: "
                                        "Connection refused",
                                        0),
              0u)
        << arguments << ": " << outcome.output;
  }
}

TEST(CheckCommandService, SilentServiceIsCriticalWithinTheLimit) {
  std::optional<SilentService> service(std::in_place);
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = runVellorinCheck({}, "--service");
  const auto took = std::chrono::steady_clock::now() - started;
  service.reset();
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.firstLine().find("no answer within 5 s"), std::string::npos) << outcome.output;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30)) << "bounded";
}

}  // namespace
}  // namespace vellorin
