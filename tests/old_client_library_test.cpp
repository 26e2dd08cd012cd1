// The real binary with a Connector/C that lacks MARIADB_OPT_RESTRICTED_AUTH
// (3.1 and 3.2; here the installed library with that option refused, by a
// preloaded shim): it still logs in with the allowed methods, still refuses
// the ones that would send the password in clear, and a library it cannot
// work with stops it at start-up with one line instead of a 503 for every
// check.
#include <gtest/gtest.h>

#include <mysql.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "case_name.hpp"
#include "vellorin_check.hpp"
#include "fake_mysql_server.hpp"
#include "node_fixture.hpp"
#include "exit/exit_status.hpp"
#include "service_process.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::FakeMysqlScript;
using testing::FakeMysqlServer;
using testing::ServiceProcess;

constexpr const char* password = "never-on-the-wire";
// The library's own plugin directory, which holds mysql_clear_password.so and
// dialog.so, as its headers give it for the architecture built for.
const std::string libraryPluginDirectory = MARIADB_PLUGINDIR;
const std::regex startLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} starting vellorin on :9200\n)");
const std::regex diagnosticLine(R"(\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+\n)");

enum class Server { realNode, fake };

struct OldLibraryCase {
  const char* name;
  Server server;
  std::string authPlugin;      // the fake server's method
  bool shim = true;            // the option refused, as by a library before 3.3
  std::map<std::string, std::string> environment;  // more for the service
  int status;                  // the HTTP status; 0: the service must refuse to start
  std::string refusal;         // part of the one line it then writes
};

void PrintTo(const OldLibraryCase& c, std::ostream* out) { *out << c.name; }

class OldClientLibraryTest : public testing::NodeTest, public ::testing::WithParamInterface<OldLibraryCase> {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    // client_ed25519 is one of the allowed methods that are plugins.
    node->sql("INSTALL SONAME 'auth_ed25519'");
    node->sql("CREATE USER 'signer'@'localhost' IDENTIFIED VIA ed25519 USING PASSWORD('signed pass')");
  }
};

int statusOf(const std::string& response) {
  std::smatch match;
  if (!std::regex_search(response, match, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) return -1;
  return std::stoi(match[1]);
}

TEST_P(OldClientLibraryTest, AllowedMethodsLogInOthersNeverGetThePassword) {
  const OldLibraryCase& c = GetParam();
  std::unique_ptr<FakeMysqlServer> fake;
  std::map<std::string, std::string> environment = c.environment;
  if (environment.count("MARIADB_PLUGIN_DIR") != 0) {
    ASSERT_TRUE(std::filesystem::exists(environment["MARIADB_PLUGIN_DIR"] + "/mysql_clear_password.so"))
        << "the variables must point where the refused method is";
  }
  if (c.server == Server::fake) {
    FakeMysqlScript script;
    script.authPlugin = c.authPlugin;
    script.rows = {{"wsrep_cluster_status", "Primary"}, {"wsrep_local_state_comment", "Synced"}, {"wsrep_ready", "ON"}};
    fake = std::make_unique<FakeMysqlServer>(script);
    environment["MYSQL_SOCKET"] = fake->socketPath();
    environment["MYSQL_PASSWORD"] = password;
  } else {
    environment["MYSQL_SOCKET"] = node->socketPath();
  }
  if (c.shim) {
    environment["LD_PRELOAD"] = OLD_LIBRARY_SHIM;
    // A sanitized binary insists that its sanitizer's runtime is loaded
    // first; the shim, loaded before it, intercepts nothing the runtime does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  }

  if (c.status == 0) {
    ServiceProcess service(environment, {}, false);
    EXPECT_EQ(service.waitForExit(10s), cannotRunAsSet);
    const std::string errors = service.standardError();
    EXPECT_TRUE(std::regex_match(errors, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)"))) << errors;
    EXPECT_NE(errors.find(c.refusal), std::string::npos) << errors;
    // The command, on the same library, judges nothing either: UNKNOWN, with the same reason.
    const auto command = testing::runVellorinCheck(environment);
    EXPECT_EQ(command.status, 3) << command.output;
    EXPECT_EQ(command.firstLine(), "GALERA UNKNOWN - connection options refused") << command.output;
    EXPECT_NE(command.output.find(c.refusal), std::string::npos) << command.output;
    return;
  }

  ServiceProcess service(environment);
  const std::string response = testing::exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").received;
  EXPECT_EQ(statusOf(response), c.status) << response;
  const std::string errors = service.standardError();
  EXPECT_EQ(errors.find(password), std::string::npos);
  ASSERT_TRUE(std::regex_search(errors, startLine)) << errors;
  const std::string afterStart = std::regex_replace(errors, startLine, "");
  if (c.status == 200) {
    EXPECT_EQ(afterStart, "") << "nothing but the start line";
  } else {
    // Refused before the client answered: the login never completed.
    EXPECT_TRUE(std::regex_match(afterStart, diagnosticLine)) << errors;
    ASSERT_TRUE(fake->waitForEndedConnections(1, 5s));
    EXPECT_TRUE(fake->connections().at(0).commands.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, OldClientLibraryTest,
    ::testing::Values(
        OldLibraryCase{"real_node", Server::realNode, "", true, {}, 200, ""},
        OldLibraryCase{"ed25519_account_still_logs_in", Server::realNode, "", true,
                       {{"MYSQL_USER", "signer"}, {"MYSQL_PASSWORD", "signed pass"}}, 200, ""},
        OldLibraryCase{"clear_password_refused", Server::fake, "mysql_clear_password", true, {}, 503, ""},
        OldLibraryCase{"dialog_refused", Server::fake, "dialog", true, {}, 503, ""},
        // The library's own variables cannot open the fence.
        OldLibraryCase{"clear_password_refused_whatever_the_plugin_dir", Server::fake, "mysql_clear_password", true,
                       {{"MARIADB_PLUGIN_DIR", libraryPluginDirectory}, {"LIBMYSQL_PLUGIN_DIR", libraryPluginDirectory}},
                       503, ""},
        // Loaded before the fence, it could only be refused by the option:
        // without the option the service does not start; with it, it does.
        OldLibraryCase{"clear_password_preloaded", Server::realNode, "", true,
                       {{"LIBMYSQL_PLUGINS", "mysql_clear_password"}}, 0, "mysql_clear_password"},
        OldLibraryCase{"clear_password_preloaded_with_the_option", Server::realNode, "", false,
                       {{"LIBMYSQL_PLUGINS", "mysql_clear_password"}}, 200, ""},
        OldLibraryCase{"another_option_refused", Server::realNode, "", true,
                       {{"OLD_LIBRARY_ALSO_REFUSES", std::to_string(MYSQL_OPT_LOCAL_INFILE)}}, 0,
                       "refuses the connection option MYSQL_OPT_LOCAL_INFILE"}),
    testing::CaseName());

}  // namespace
}  // namespace vellorin
