// The shipped Icinga 2 check command (docs/examples/icinga2-vellorin.conf),
// included verbatim into a real Icinga 2 daemon's configuration: the daemon
// runs vellorin-check as its own user, with a password account passed
// through the command's environment, against a real Galera node, and what
// Icinga records follows the node: OK, WARNING while desynced, OK again,
// CRITICAL once the server has shut down.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "check_command.hpp"
#include "icinga_daemon.hpp"
#include "node_fixture.hpp"
#include "shell.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::IcingaCheckResult;
using testing::IcingaDaemon;

const std::string example = std::string(VELLORIN_SOURCE_DIR) + "/docs/examples/icinga2-vellorin.conf";
const std::string service = "galera-node!galera";
const std::string accountPassword = "icinga pass";  // quoted as is in Icinga's and in SQL's strings

double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A host and a service as an operator would write them, with the check
// command's custom variables; the command's path is this build's copy.
std::string objects(const std::string& checkPath, const std::string& socketPath) {
  std::string text = "include \"vellorin.conf\"\n";
  text += "object Host \"galera-node\" { check_command = \"dummy\"; vars.dummy_state = 0; check_interval = 1h }\n";
  text += "object Service \"galera\" {\n";
  text += "  host_name = \"galera-node\"\n";
  text += "  check_command = \"vellorin\"\n";
  text += "  vars.vellorin_command = \"" + checkPath + "\"\n";
  text += "  vars.vellorin_socket = \"" + socketPath + "\"\n";
  text += "  vars.vellorin_user = \"icinga\"\n";
  text += "  vars.vellorin_password = \"" + accountPassword + "\"\n";
  text += "  check_interval = 1s\n";
  text += "  retry_interval = 1s\n";
  text += "  max_check_attempts = 1\n";
  return text + "}\n";
}

class IcingaTest : public testing::NodeTest {};

struct Step {
  const char* what;
  std::function<void()> change;  // done before the wait; none for the first check
  int state;                     // what Icinga must record for a check started after it
  std::string firstLine;         // the start of the output's first line, as Icinga keeps it
};

// Waits for a check started at or after `since` whose result is `state`:
// the daemon checks every second, so that takes about a second; the bound
// only catches a daemon or a check that hangs.
std::optional<IcingaCheckResult> awaitState(const IcingaDaemon& icinga, int state, double since) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<IcingaCheckResult> last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = icinga.lastCheckResult(service);
    if (last && last->state == state && last->executionStart >= since) return last;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "Icinga never recorded state " << state << " for a check started after the change; last:\n"
                << (last ? std::to_string(last->state) + " " + last->output : "no result") << "\nIcinga's log:\n"
                << icinga.log();
  return std::nullopt;
}

TEST_F(IcingaTest, ShippedCheckCommandRecordsTheNodesStates) {
  // The daemon's user reaches the socket and logs in with a password.
  node->letOtherUsersReachSockets();
  node->sql("INSTALL SONAME 'auth_ed25519'");
  node->sql("CREATE USER 'icinga'@'localhost' IDENTIFIED VIA ed25519 USING PASSWORD('" + accountPassword + "')");
  const testing::CheckBinaryCopy check;
  const double started = secondsSinceEpoch();
  const IcingaDaemon icinga({{"vellorin.conf", readFile(example)}}, objects(check.path(), node->socketPath()));

  const Step steps[] = {
      {"synced", {}, 0, "GALERA OK - Primary, Synced, ON "},
      {"desynced", [] { node->sql("SET GLOBAL wsrep_desync=ON"); }, 1, "GALERA WARNING - local state Donor/Desynced"},
      {"synced again", [] { node->sql("SET GLOBAL wsrep_desync=OFF"); }, 0, "GALERA OK - Primary, Synced, ON "},
      {"shut down", [] { shutDownServer(); }, 2, "GALERA CRITICAL - no socket at " + node->socketPath()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) step.change();
    const double since = step.change ? secondsSinceEpoch() : started;
    const auto result = awaitState(icinga, step.state, since);
    if (!result) continue;
    std::cout << step.what << ": state " << result->state << " recorded " << secondsSinceEpoch() - since << " s after "
              << (step.change ? "the change\n" : "the daemon's setup began\n");
    EXPECT_EQ(result->firstLine().rfind(step.firstLine, 0), 0u) << result->output;
    // Icinga split the first line at its '|' and parsed the check's time.
    EXPECT_FALSE(result->performanceData.empty()) << result->output;
    if (!result->performanceData.empty()) {
      EXPECT_EQ(result->performanceData.front().rfind("time=", 0), 0u) << result->performanceData.front();
    }
    EXPECT_EQ(result->firstLine().find('|'), std::string::npos) << result->output;
    EXPECT_NE(result->output.find('\n'), std::string::npos) << "no report after the first line: " << result->output;
  }
}

// vellorin-check(1) shows the shipped check command object as it is: the
// file is not installed, the manual page is.
TEST(IcingaExample, ManualPageShowsTheShippedCheckCommand) {
  const std::string shipped = readFile(example);
  const auto begin = shipped.find("object CheckCommand");
  const auto end = shipped.find("\n}\n", begin);
  ASSERT_NE(end, std::string::npos) << shipped;
  std::string page = readFile(std::string(VELLORIN_SOURCE_DIR) + "/docs/vellorin-check.1");
  for (std::size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.replace(at, 2, "-");
  EXPECT_NE(page.find(shipped.substr(begin, end + 3 - begin)), std::string::npos)
      << "docs/vellorin-check.1 lacks:\n"
      << shipped.substr(begin, end + 3 - begin);
}

}  // namespace
}  // namespace vellorin
