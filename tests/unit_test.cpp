// Pieces that need no server: the log line format, the settings taken
// from the environment and the bytes of a response.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "case_name.hpp"
#include "service/plain_response.hpp"
#include "probe/settings.hpp"

namespace vellorin {
namespace {

TEST(LogLine, DateTimeMessageInLocalTime) {
  setenv("TZ", "XYZ-5", 1);  // five hours east of UTC
  tzset();
  const std::time_t before = std::time(nullptr);
  const std::string line = formatLogLine({}, "starting vellorin on :9200");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(line, parts,
                               std::regex(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) starting vellorin on :9200\n)")))
      << line;
  std::tm utc{};
  gmtime_r(&before, &utc);
  const int hour = std::stoi(parts[4]);
  EXPECT_TRUE(hour == (utc.tm_hour + 5) % 24 || hour == (utc.tm_hour + 6) % 24) << line;
  unsetenv("TZ");
  tzset();
}

TEST(LogLine, DiagnosticPrefixComesBeforeTheDate) {
  const std::string line = formatLogLine("[mysql] ", "Lost connection");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Lost connection\n)")))
      << line;
}

struct EnvironmentCase {
  const char* name;
  const char* socket;  // nullptr: unset
  const char* user;
  const char* password;
  ConnectionSettings expected;
};

ConnectionSettings settings(std::string socket, std::string user, std::string password) {
  ConnectionSettings result;
  result.socketPath = std::move(socket);
  result.user = std::move(user);
  result.password = std::move(password);
  return result;
}

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

void setOrUnset(const char* variable, const char* value) {
  if (value == nullptr) {
    unsetenv(variable);
  } else {
    setenv(variable, value, 1);
  }
}

TEST_P(EnvironmentTest, UnsetOrEmptyMeansTheDefault) {
  const auto& param = GetParam();
  setOrUnset("MYSQL_SOCKET", param.socket);
  setOrUnset("MYSQL_USER", param.user);
  setOrUnset("MYSQL_PASSWORD", param.password);
  const auto fromEnvironment = settingsFromEnvironment();
  ASSERT_TRUE(fromEnvironment) << fromEnvironment.failure().text;
  const EnvironmentSettings& taken = *fromEnvironment;
  const ConnectionSettings& actual = taken.settings;
  // What the command's report calls "from MYSQL_SOCKET" rather than "default".
  EXPECT_EQ(taken.socketGiven, param.socket != nullptr && *param.socket != '\0');
  EXPECT_EQ(taken.userGiven, param.user != nullptr && *param.user != '\0');
  EXPECT_EQ(actual.drainFile, "");
  EXPECT_FALSE(actual.availableWhenDonor);
  EXPECT_EQ(actual.socketPath, param.expected.socketPath);
  EXPECT_EQ(actual.user, param.expected.user);
  EXPECT_EQ(actual.password, param.expected.password);
  EXPECT_EQ(actual.connectTimeout, std::chrono::seconds(1));
  EXPECT_EQ(actual.readTimeout, std::chrono::seconds(1));
  EXPECT_EQ(actual.writeTimeout, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EnvironmentTest,
    ::testing::Values(
        EnvironmentCase{"unset", nullptr, nullptr, nullptr, settings("/var/lib/mysql/mysql.sock", "root", "")},
        EnvironmentCase{"empty", "", "", "", settings("/var/lib/mysql/mysql.sock", "root", "")},
        EnvironmentCase{"set", "/run/mysqld/mysqld.sock", "vellorin", "pw", settings("/run/mysqld/mysqld.sock", "vellorin", "pw")},
        EnvironmentCase{"verbatim", " ./odd path ", " me", " ", settings(" ./odd path ", " me", " ")}),
    testing::CaseName());

// The switches beyond the plain verdict: a value that cannot be meant is
// refused with the line that says so, not guessed at.
struct TakenSwitches {
  std::string drainFile{};
  bool donorsKeptIn = false;
  bool outWhenRejecting = false;
  bool answerPerPath = false;
  std::string dataDir{};
  std::optional<std::uint64_t> maxRecvQueue{};
  bool operator==(const TakenSwitches&) const = default;
};

TakenSwitches switchesOf(const ConnectionSettings& s) {
  return {s.drainFile, s.availableWhenDonor, s.outWhenRejecting, s.answerPerPath, s.dataDir, s.maxRecvQueue};
}

struct SwitchCase {
  const char* name;
  std::map<std::string, std::string> environment;  // every other VELLORIN_ variable unset
  std::variant<TakenSwitches, std::string> expected;  // what was taken, or the refusal
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, TakenOrRefused) {
  const auto& param = GetParam();
  const std::vector<std::string> variables = {"VELLORIN_DRAIN_FILE", "VELLORIN_AVAILABLE_WHEN_DONOR",
                                              "VELLORIN_OUT_WHEN_REJECTING", "VELLORIN_PATHS", "VELLORIN_DATADIR",
                                              "VELLORIN_MAX_RECV_QUEUE"};
  unsetenv("MYSQL_SOCKET");
  for (const auto& variable : variables) unsetenv(variable.c_str());
  for (const auto& [variable, value] : param.environment) setenv(variable.c_str(), value.c_str(), 1);
  const auto actual = settingsFromEnvironment();
  for (const auto& variable : variables) unsetenv(variable.c_str());
  if (const auto* refusal = std::get_if<std::string>(&param.expected)) {
    ASSERT_FALSE(actual);
    EXPECT_EQ(actual.failure().text, *refusal);
    return;
  }
  ASSERT_TRUE(actual) << actual.failure().text;
  const ConnectionSettings& taken = actual->settings;
  EXPECT_EQ(switchesOf(taken), std::get<TakenSwitches>(param.expected));
  EXPECT_EQ(taken.socketPath, "/var/lib/mysql/mysql.sock");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SwitchTest,
    ::testing::Values(
        SwitchCase{"none_set", {}, TakenSwitches{}},
        SwitchCase{"all_set",
                   {{"VELLORIN_DRAIN_FILE", "/var/lib/vellorin/drain"},
                    {"VELLORIN_AVAILABLE_WHEN_DONOR", "1"},
                    {"VELLORIN_OUT_WHEN_REJECTING", "1"},
                    {"VELLORIN_PATHS", "1"},
                    {"VELLORIN_DATADIR", "/var/lib/mysql"},
                    {"VELLORIN_MAX_RECV_QUEUE", "16"}},
                   TakenSwitches{"/var/lib/vellorin/drain", true, true, true, "/var/lib/mysql", 16}},
        SwitchCase{"empty_is_off",
                   {{"VELLORIN_DRAIN_FILE", ""},
                    {"VELLORIN_AVAILABLE_WHEN_DONOR", ""},
                    {"VELLORIN_OUT_WHEN_REJECTING", ""},
                    {"VELLORIN_PATHS", ""},
                    {"VELLORIN_DATADIR", ""},
                    {"VELLORIN_MAX_RECV_QUEUE", ""}},
                   TakenSwitches{}},
        SwitchCase{"zero_is_off",
                   {{"VELLORIN_AVAILABLE_WHEN_DONOR", "0"}, {"VELLORIN_OUT_WHEN_REJECTING", "0"}, {"VELLORIN_PATHS", "0"}},
                   TakenSwitches{}},
        SwitchCase{"queue_of_zero", {{"VELLORIN_MAX_RECV_QUEUE", "0"}}, TakenSwitches{.maxRecvQueue = 0}},
        SwitchCase{"largest_queue",
                   {{"VELLORIN_MAX_RECV_QUEUE", "18446744073709551615"}},
                   TakenSwitches{.maxRecvQueue = 18446744073709551615u}},
        SwitchCase{"relative_drain_file", {{"VELLORIN_DRAIN_FILE", "drain"}},
                   std::string("VELLORIN_DRAIN_FILE must be an absolute path, not 'drain'")},
        SwitchCase{"relative_data_directory", {{"VELLORIN_DATADIR", "var/lib/mysql"}},
                   std::string("VELLORIN_DATADIR must be an absolute path, not 'var/lib/mysql'")},
        SwitchCase{"donor_yes", {{"VELLORIN_AVAILABLE_WHEN_DONOR", "yes"}},
                   std::string("VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not 'yes'")},
        SwitchCase{"donor_padded", {{"VELLORIN_AVAILABLE_WHEN_DONOR", " 1"}},
                   std::string("VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not ' 1'")},
        SwitchCase{"rejecting_on", {{"VELLORIN_OUT_WHEN_REJECTING", "on"}},
                   std::string("VELLORIN_OUT_WHEN_REJECTING must be 0 or 1, not 'on'")},
        SwitchCase{"paths_true", {{"VELLORIN_PATHS", "true"}}, std::string("VELLORIN_PATHS must be 0 or 1, not 'true'")},
        SwitchCase{"queue_negative", {{"VELLORIN_MAX_RECV_QUEUE", "-1"}},
                   std::string("VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits, not '-1'")},
        SwitchCase{"queue_signed", {{"VELLORIN_MAX_RECV_QUEUE", "+5"}},
                   std::string("VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits, not '+5'")},
        SwitchCase{"queue_padded", {{"VELLORIN_MAX_RECV_QUEUE", "5 "}},
                   std::string("VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits, not '5 '")},
        SwitchCase{"queue_hex", {{"VELLORIN_MAX_RECV_QUEUE", "0x10"}},
                   std::string("VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits, not '0x10'")},
        SwitchCase{"queue_past_the_largest", {{"VELLORIN_MAX_RECV_QUEUE", "18446744073709551616"}},
                   std::string("VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits, "
                               "not '18446744073709551616'")}),
    testing::CaseName());

TEST(Response, StatusLineFieldsInOrderThenBody) {
  EXPECT_EQ(renderResponse({11, 200, "OK\n"}, "Tue, 15 Dec 2026 08:30:00 GMT", false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Date: Tue, 15 Dec 2026 08:30:00 GMT\r\nContent-Length: 3\r\n\r\nOK\n");
  EXPECT_EQ(renderResponse({11, 431, "Request Header Fields Too Large\n"}, "D", false),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Date: D\r\nContent-Length: 32\r\n\r\nRequest Header Fields Too Large\n");
}

TEST(Response, HeadKeepsTheLengthOfTheBodyItLeavesOut) {
  EXPECT_EQ(renderResponse({10, 503, "FAIL\n"}, "D", true),
            "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Date: D\r\nContent-Length: 5\r\n\r\n");
}

}  // namespace
}  // namespace vellorin
