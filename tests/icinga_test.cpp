// The shipped Icinga 2 check commands (docs/examples/icinga2-vellorin.conf),
// included verbatim into a real Icinga 2 daemon's configuration: the daemon
// runs vellorin-check as its own user, with a password account passed
// through the command's environment and the package's settings, against a
// real Galera node and a real vellorin, and what Icinga records follows
// them: OK; WARNING while drained, while the server rejects queries and
// while desynced, where the service's own answer is a WARNING for the drain
// and CRITICAL otherwise; OK again; the service stopped is CRITICAL for the
// command that asks it; CRITICAL once the server has shut down.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "vellorin_check.hpp"
#include "icinga_daemon.hpp"
#include "node_fixture.hpp"
#include "service_process.hpp"
#include "shell.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::IcingaCheckResult;
using testing::IcingaDaemon;

const std::string example = std::string(VELLORIN_SOURCE_DIR) + "/docs/examples/icinga2-vellorin.conf";
const std::string nodeService = "galera-node!galera";
const std::string vellorinService = "galera-node!vellorin";
const std::string accountPassword = "icinga pass";  // quoted as is in Icinga's and in SQL's strings

double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A host and its two services as an operator would write them, with the
// check commands' custom variables; the command's path is this build's copy.
std::string objects(const std::string& checkPath, const std::string& socketPath, const std::string& drainFile) {
  std::string text = "include \"vellorin.conf\"\n";
  text += "object Host \"galera-node\" { check_command = \"dummy\"; vars.dummy_state = 0; check_interval = 1h }\n";
  const std::string often = "  check_interval = 1s\n  retry_interval = 1s\n  max_check_attempts = 1\n";
  text += "object Service \"galera\" {\n";
  text += "  host_name = \"galera-node\"\n";
  text += "  check_command = \"vellorin\"\n";
  text += "  vars.vellorin_command = \"" + checkPath + "\"\n";
  text += "  vars.vellorin_socket = \"" + socketPath + "\"\n";
  text += "  vars.vellorin_user = \"icinga\"\n";
  text += "  vars.vellorin_password = \"" + accountPassword + "\"\n";
  text += "  vars.vellorin_drain_file = \"" + drainFile + "\"\n";
  text += often + "}\n";
  text += "object Service \"vellorin\" {\n";
  text += "  host_name = \"galera-node\"\n";
  text += "  check_command = \"vellorin-service\"\n";
  text += "  vars.vellorin_command = \"" + checkPath + "\"\n";
  return text + often + "}\n";
}


// What Icinga must record for one service, for a check started after a change.
struct Expected {
  int state;
  std::string firstLine;  // its start, as Icinga keeps it
};

struct Step {
  const char* what;
  std::function<void()> change;  // done before the wait; none for the first check
  Expected node;                 // the "vellorin" command's
  Expected service;              // the "vellorin-service" command's
};

// Waits for a check started at or after `since` whose result is `state`:
// the daemon checks every second, so that takes about a second; the bound
// only catches a daemon or a check that hangs.
std::optional<IcingaCheckResult> awaitState(const IcingaDaemon& icinga, const std::string& service, int state,
                                            double since) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<IcingaCheckResult> last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = icinga.lastCheckResult(service);
    if (last && last->state == state && last->executionStart >= since) return last;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "Icinga never recorded state " << state << " of " << service
                << " for a check started after the change; last:\n"
                << (last ? std::to_string(last->state) + " " + last->output : "no result") << "\nIcinga's log:\n"
                << icinga.log();
  return std::nullopt;
}

void expectRecorded(const IcingaDaemon& icinga, const std::string& service, const Expected& expected, double since,
                    const char* after) {
  SCOPED_TRACE(service);
  const auto result = awaitState(icinga, service, expected.state, since);
  if (!result) return;
  std::cout << service << ": state " << result->state << " recorded " << secondsSinceEpoch() - since << " s after "
            << after << "\n";
  EXPECT_EQ(result->firstLine().rfind(expected.firstLine, 0), 0u) << result->output;
  // Icinga split the first line at its '|' and parsed the check's time.
  EXPECT_FALSE(result->performanceData.empty()) << result->output;
  if (!result->performanceData.empty()) {
    EXPECT_EQ(result->performanceData.front().rfind("time=", 0), 0u) << result->performanceData.front();
  }
  EXPECT_EQ(result->firstLine().find('|'), std::string::npos) << result->output;
  // The node command reports each step after its first line; asking the service gives one line.
  if (service == nodeService) {
    EXPECT_NE(result->output.find('\n'), std::string::npos) << "no report after the first line: " << result->output;
  }
}

class IcingaTest : public testing::NodeTest {};

TEST_F(IcingaTest, ShippedCheckCommandsRecordTheNodesStates) {
  // The daemon's user reaches the socket and the drain file, and logs in with a password.
  node->letOtherUsersReachSockets();
  node->sql("INSTALL SONAME 'auth_ed25519'");
  node->sql("CREATE USER 'icinga'@'localhost' IDENTIFIED VIA ed25519 USING PASSWORD('" + accountPassword + "')");
  const testing::TemporaryDirectory drainDirectory;
  std::filesystem::permissions(drainDirectory.path(), std::filesystem::perms(0755));
  const std::string drainFile = drainDirectory / "drain";
  // The package's settings, as the example's defaults hold them.
  std::optional<testing::ServiceProcess> vellorin(std::in_place,
                                                  std::map<std::string, std::string>{
                                                      {"MYSQL_SOCKET", node->socketPath()},
                                                      {"MYSQL_USER", "icinga"},
                                                      {"MYSQL_PASSWORD", accountPassword},
                                                      {"VELLORIN_DRAIN_FILE", drainFile},
                                                      {"VELLORIN_OUT_WHEN_REJECTING", "1"},
                                                      {"VELLORIN_PATHS", "1"}});
  const testing::CheckBinaryCopy check;
  const double started = secondsSinceEpoch();
  const IcingaDaemon icinga({{"vellorin.conf", readFile(example)}}, objects(check.path(), node->socketPath(), drainFile));

  const std::string answered = "GALERA CRITICAL - vellorin at http://127.0.0.1:9200/ answered 503";
  const Step steps[] = {
      {"synced", {}, {0, "GALERA OK - Primary, Synced, ON "}, {0, "GALERA OK - vellorin at http://127.0.0.1:9200/ answered 200"}},
      {"drained", [&] { drainDirectory.create("drain"); }, {1, "GALERA WARNING - drained (since "},
       {1, "GALERA WARNING - vellorin at http://127.0.0.1:9200/ answered 404"}},
      {"rejecting queries",
       [&] {
         std::filesystem::remove(drainFile);
         node->sql("SET GLOBAL wsrep_reject_queries=ALL");
       },
       {1, "GALERA WARNING - rejecting queries (wsrep_reject_queries ALL)"}, {2, answered}},
      {"desynced",
       [] {
         node->sql("SET GLOBAL wsrep_reject_queries=NONE");
         node->sql("SET GLOBAL wsrep_desync=ON");
       },
       {1, "GALERA WARNING - local state Donor/Desynced"}, {2, answered}},
      {"synced again", [] { node->sql("SET GLOBAL wsrep_desync=OFF"); }, {0, "GALERA OK - Primary, Synced, ON "},
       {0, "GALERA OK - vellorin at http://127.0.0.1:9200/ answered 200"}},
      {"vellorin stopped", [&] { vellorin.reset(); }, {0, "GALERA OK - Primary, Synced, ON "},
       {2, "GALERA CRITICAL - no answer from vellorin at http://127.0.0.1:9200/"}},
      {"shut down", [] { shutDownServer(); }, {2, "GALERA CRITICAL - no socket at " + node->socketPath()},
       {2, "GALERA CRITICAL - no answer from vellorin at http://127.0.0.1:9200/"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) step.change();
    const double since = step.change ? secondsSinceEpoch() : started;
    const char* after = step.change ? "the change" : "the daemon's setup began";
    expectRecorded(icinga, nodeService, step.node, since, after);
    expectRecorded(icinga, vellorinService, step.service, since, after);
  }
}

// vellorin-check(1) shows the shipped check command objects as they are:
// the file is not installed, the manual page is.
TEST(IcingaExample, ManualPageShowsTheShippedCheckCommand) {
  const std::string shipped = readFile(example);
  const auto begin = shipped.find("object CheckCommand");
  const auto end = shipped.find("\n}\n", shipped.find("object CheckCommand \"vellorin-service\""));
  ASSERT_NE(end, std::string::npos) << shipped;
  std::string page = readFile(std::string(VELLORIN_SOURCE_DIR) + "/docs/vellorin-check.1");
  for (std::size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.replace(at, 2, "-");
  EXPECT_NE(page.find(shipped.substr(begin, end + 3 - begin)), std::string::npos)
      << "docs/vellorin-check.1 lacks:\n"
      << shipped.substr(begin, end + 3 - begin);
}

}  // namespace
}  // namespace vellorin
