// Pieces that need no server: the log line format, the settings taken
// from the environment and the bytes of a response.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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
  ASSERT_TRUE(std::holds_alternative<EnvironmentSettings>(fromEnvironment));
  const auto& taken = std::get<EnvironmentSettings>(fromEnvironment);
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
struct SwitchCase {
  const char* name;
  const char* drainFile;  // nullptr: unset
  const char* donor;
  std::variant<std::pair<std::string, bool>, std::string> expected;  // (drain file, donors kept in) or the refusal
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, TakenOrRefused) {
  const auto& param = GetParam();
  unsetenv("MYSQL_SOCKET");
  setOrUnset("VELLORIN_DRAIN_FILE", param.drainFile);
  setOrUnset("VELLORIN_AVAILABLE_WHEN_DONOR", param.donor);
  const auto actual = settingsFromEnvironment();
  unsetenv("VELLORIN_DRAIN_FILE");
  unsetenv("VELLORIN_AVAILABLE_WHEN_DONOR");
  if (const auto* refusal = std::get_if<std::string>(&param.expected)) {
    ASSERT_TRUE(std::holds_alternative<std::string>(actual));
    EXPECT_EQ(std::get<std::string>(actual), *refusal);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<EnvironmentSettings>(actual)) << std::get<std::string>(actual);
  const auto& [drainFile, donors] = std::get<std::pair<std::string, bool>>(param.expected);
  const ConnectionSettings& taken = std::get<EnvironmentSettings>(actual).settings;
  EXPECT_EQ(taken.drainFile, drainFile);
  EXPECT_EQ(taken.availableWhenDonor, donors);
  EXPECT_EQ(taken.socketPath, "/var/lib/mysql/mysql.sock");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SwitchTest,
    ::testing::Values(
        SwitchCase{"both_set", "/var/lib/vellorin/drain", "1", std::pair{std::string("/var/lib/vellorin/drain"), true}},
        SwitchCase{"empty_is_off", "", "", std::pair{std::string(), false}},
        SwitchCase{"zero_is_off", nullptr, "0", std::pair{std::string(), false}},
        SwitchCase{"relative_drain_file", "drain", nullptr,
                   std::string("VELLORIN_DRAIN_FILE must be an absolute path, not 'drain'")},
        SwitchCase{"donor_yes", nullptr, "yes", std::string("VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not 'yes'")},
        SwitchCase{"donor_padded", nullptr, " 1", std::string("VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not ' 1'")}),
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
