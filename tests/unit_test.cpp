// Pieces that need no server: the log line format, the settings taken
// from the environment and the bytes of a response.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "log/log.hpp"
#include "case_name.hpp"
#include "service/plain_response.hpp"
#include "service/settings.hpp"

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
  const ConnectionSettings actual = settingsFromEnvironment();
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
