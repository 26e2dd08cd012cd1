// vellorin-check's pieces in process: what a check's record makes of the
// exit status and the first line, the one-line text and the printed times.
#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "case_name.hpp"
#include "command/diagnosis.hpp"
#include "command/formatting.hpp"
#include "command/json_report.hpp"
#include "command/text_report.hpp"

namespace vellorin::command {
namespace {

using namespace std::chrono_literals;

StepRecord step(CheckStep which, bool succeeded = true) {
  StepRecord record;
  record.step = which;
  record.succeeded = succeeded;
  return record;
}

// A check whose steps all went through and read these values.
CheckRecord readValues(std::string_view cluster, std::string_view local, std::string_view ready,
                       NodeVerdict verdict = NodeVerdict::outOfService) {
  CheckRecord record;
  record.steps = {step(CheckStep::firstConnect), step(CheckStep::query), step(CheckStep::rows)};
  record.statusShape = RowsShape{2, false};
  record.state.record("wsrep_cluster_status", cluster);
  record.state.record("wsrep_local_state_comment", local);
  record.state.record("wsrep_ready", ready);
  record.verdict = verdict;
  record.elapsed = 3ms;
  return record;
}

CheckRecord withNullInRow(CheckRecord record) {
  record.statusShape->nullInRow = true;
  return record;
}

CheckRecord loginRefused() {
  CheckRecord record;
  StepRecord login = step(CheckStep::firstConnect, false);
  login.errorCode = ER_ACCESS_DENIED_ERROR;
  login.errorText = "Access denied for user 'root'@'localhost'";
  record.steps = {login};
  record.elapsed = 3ms;
  return record;
}

// The library gave no handle for a connection after start-up.
CheckRecord unprepared() {
  CheckRecord record;
  record.steps = {step(CheckStep::firstConnect, false)};
  record.elapsed = 3ms;
  return record;
}

CheckRecord settingsRefused() {
  CheckRecord record;
  record.settingsRefusal = "the database library refuses MARIADB_OPT_RESTRICTED_AUTH";
  return record;
}

CheckRecord drainedSince(std::time_t since) {
  CheckRecord record = readValues("Primary", "Synced", "ON", NodeVerdict::drained);
  DrainFileLook look;
  look.state = DrainFileLook::State::present;
  look.since.tv_sec = since;
  record.drain = look;
  return record;
}

// A synced node the check then found refusing clients by its switches.
CheckRecord withSwitches(const char* rejectQueries, const char* readOnly, Purpose purpose = Purpose::ready) {
  CheckRecord record = readValues("Primary", "Synced", "ON");
  record.purpose = purpose;
  record.switchesMatter = {true, purpose == Purpose::write};
  record.steps.push_back(step(CheckStep::switchesQuery));
  record.steps.push_back(step(CheckStep::switchesRows));
  SwitchesRecord switches{.read = true, .reading = {}};
  if (rejectQueries != nullptr) switches.reading.record("wsrep_reject_queries", rejectQueries);
  if (readOnly != nullptr) switches.reading.record("read_only", readOnly);
  record.switches = switches;
  return record;
}

// A synced node with this many write sets waiting, judged against a limit of 2.
CheckRecord withQueue(const char* queue) {
  CheckRecord record = readValues("Primary", "Synced", "ON");
  record.queueLimit = 2;
  if (queue != nullptr) record.state.record("wsrep_local_recv_queue", queue);
  record.queue = record.state.queueStanding(2);
  return record;
}

// A liveness check: the connection's outcome, and what the data directory showed.
CheckRecord liveness(bool answered, std::optional<TransferLook::State> transfer) {
  CheckRecord record;
  record.purpose = Purpose::live;
  StepRecord login = step(CheckStep::firstConnect, false);
  login.errorCode = answered ? ER_ACCESS_DENIED_ERROR : 2002;
  login.errorText = answered ? "Access denied for user 'root'@'localhost'" : "Can't connect to local server";
  record.steps = {login};
  if (transfer) record.transfer = Outcome<TransferLook>(TransferLook{*transfer, TransferLook::Sign::recentWrite, 90s});
  const bool alive = answered || transfer == TransferLook::State::inProgress;
  record.verdict = alive ? NodeVerdict::inService : NodeVerdict::outOfService;
  record.elapsed = 3ms;
  return record;
}

struct RecordCase {
  const char* name;
  CheckRecord record;
  ExitStatus status;
  std::string firstLine;  // of the text report
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class CheckRecordTest : public ::testing::TestWithParam<RecordCase> {
 protected:
  // The drain file's time in a known zone.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_P(CheckRecordTest, ExitStatusAndFirstLine) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(exitStatusOf(standingOf(c.record)), c.status);
  const EnvironmentSettings taken;
  const auto findings = diagnose(c.record, taken.settings);
  std::ostringstream report;
  writeTextReport(report, c.record, findings, taken);
  const std::string text = report.str();
  EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Records, CheckRecordTest,
    ::testing::Values(
        RecordCase{"healthy", readValues("Primary", "Synced", "ON", NodeVerdict::inService), exitOk,
                   "GALERA OK - Primary, Synced, ON | time=0.003s;;;0"},
        RecordCase{"donor_or_desynced", readValues("Primary", "Donor/Desynced", "ON"), exitWarning,
                   "GALERA WARNING - local state Donor/Desynced | time=0.003s;;;0"},
        RecordCase{"joining_not_ready", readValues("Primary", "Joining", "OFF"), exitWarning,
                   "GALERA WARNING - local state Joining, not ready (OFF) | time=0.003s;;;0"},
        // A donor is a warning only when its values were read whole.
        RecordCase{"donor_with_a_null_row", withNullInRow(readValues("Primary", "Donor/Desynced", "ON")),
                   exitCritical, "GALERA CRITICAL - unexpected status answer | time=0.003s;;;0"},
        RecordCase{"non_primary", readValues("non-Primary", "Initialized", "OFF"), exitCritical,
                   "GALERA CRITICAL - cluster status non-Primary, local state Initialized, not ready (OFF) | "
                   "time=0.003s;;;0"},
        RecordCase{"joining_outside_a_primary_component", readValues("non-Primary", "Joining", "OFF"),
                   exitCritical,
                   "GALERA CRITICAL - cluster status non-Primary, local state Joining, not ready (OFF) | "
                   "time=0.003s;;;0"},
        RecordCase{"a_value_that_would_split_the_line", readValues("Prim|ary\nX", "Synced", "ON"), exitCritical,
                   "GALERA CRITICAL - cluster status Prim/ary?X | time=0.003s;;;0"},
        RecordCase{"login_refused", loginRefused(), exitCritical,
                   "GALERA CRITICAL - login refused for 'root' | time=0.003s;;;0"},
        RecordCase{"no_connection_prepared", unprepared(), exitCritical,
                   "GALERA CRITICAL - no connection prepared | time=0.003s;;;0"},
        RecordCase{"settings_refused", settingsRefused(), exitUnknown,
                   "GALERA UNKNOWN - connection options refused"},
        RecordCase{"drained", drainedSince(1765861803), exitWarning,
                   "GALERA WARNING - drained (since 2025-12-16 05:10:03) | time=0.003s;;;0"},
        // Out on purpose, for a while: a warning, as a drain is.
        RecordCase{"rejecting_queries", withSwitches("ALL_KILL", "OFF"), exitWarning,
                   "GALERA WARNING - rejecting queries (wsrep_reject_queries ALL_KILL) | time=0.003s;;;0"},
        RecordCase{"read_only_writer", withSwitches("NONE", "ON", Purpose::write), exitWarning,
                   "GALERA WARNING - read-only (read_only ON) | time=0.003s;;;0"},
        RecordCase{"switches_unreadable", withSwitches(nullptr, "OFF"), exitCritical,
                   "GALERA CRITICAL - server switches unreadable | time=0.003s;;;0"},
        RecordCase{"behind", withQueue("3"), exitWarning,
                   "GALERA WARNING - too far behind (receive queue 3, limit 2) | time=0.003s;;;0"},
        RecordCase{"queue_unreadable", withQueue(nullptr), exitCritical,
                   "GALERA CRITICAL - receive queue unreadable | time=0.003s;;;0"},
        RecordCase{"live_server_refusing_the_login", liveness(true, std::nullopt), exitOk,
                   "GALERA OK - alive: the server answered | time=0.003s;;;0"},
        RecordCase{"live_in_a_transfer", liveness(false, TransferLook::State::inProgress), exitOk,
                   "GALERA OK - alive: a state transfer into the data directory is in progress | time=0.003s;;;0"},
        RecordCase{"dead_with_a_transfer_left_behind", liveness(false, TransferLook::State::leftBehind), exitCritical,
                   "GALERA CRITICAL - no socket at /var/lib/mysql/mysql.sock, a dead state transfer's marker | "
                   "time=0.003s;;;0"}),
    testing::CaseName());

// The JSON object carries the service's answer, and none when nothing was judged.
TEST(CheckRecordJson, StatusIsTheAnswerOrNullWhenNothingWasJudged) {
  const ConnectionSettings settings;
  for (const auto& [record, status] : {std::pair{readValues("Primary", "Synced", "ON", NodeVerdict::inService), "200"},
                                       std::pair{readValues("Primary", "Donor/Desynced", "ON"), "503"},
                                       std::pair{settingsRefused(), "null"}}) {
    const std::string json = jsonReport(record, diagnose(record, settings), settings);
    EXPECT_NE(json.find(std::string("\"status\":") + status + ","), std::string::npos) << json;
  }
}

TEST(OneLineText, ControlCharactersAndBarsAreReplacedOtherBytesKept) {
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"a|b||", "a/b//"},
      {"first\r\nsecond", "first??second"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul?tab?del?"},
      {"Prim\xc3\xa4ry \xe2\x80\xa8", "Prim\xc3\xa4ry \xe2\x80\xa8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLineText(c.text), c.line) << c.text;
}

TEST(DecimalDuration, RoundsOnceToTheDecimalsAsked) {
  const struct {
    Clock::duration duration;
    DurationUnit unit;
    int decimals;
    const char* text;
  } cases[] = {
      {3ms, DurationUnit::seconds, 3, "0.003"},
      {2999600ns, DurationUnit::seconds, 3, "0.003"},
      {0ns, DurationUnit::seconds, 3, "0.000"},
      {86400s, DurationUnit::seconds, 3, "86400.000"},
      {812us, DurationUnit::milliseconds, 1, "0.8"},
      {1260us, DurationUnit::milliseconds, 1, "1.3"},
      {1234567ns, DurationUnit::milliseconds, 3, "1.235"},
      {5s, DurationUnit::milliseconds, 3, "5000.000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decimalDuration(c.duration, c.unit, c.decimals), c.text) << c.duration.count() << " ns";
}

}  // namespace
}  // namespace vellorin::command
