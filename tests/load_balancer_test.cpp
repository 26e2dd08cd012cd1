// Load balancers driven by the real service on its real port, against a real
// Galera node: HAProxy's own health checks take a server up and down, and
// the keepalived check command's exit status follows the node.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "case_name.hpp"
#include "haproxy_process.hpp"
#include "node_fixture.hpp"
#include "service_process.hpp"
#include "shell.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::HaproxyProcess;
using testing::ServerStatus;
using testing::ServiceProcess;

const std::string examples = std::string(VELLORIN_SOURCE_DIR) + "/docs/examples";

// Both of HAProxy's check requests against the same service, with short
// intervals so that a state change shows within a second. The data port
// behind the servers is never used here: only the checks matter.
const std::string haproxyConfiguration = R"(
global
    stats socket @DIR@/admin.sock mode 600 level admin

defaults
    mode tcp
    timeout connect 1s
    timeout client 10s
    timeout server 10s
    timeout check 2s

listen default_request
    bind 127.0.0.1:3306
    option httpchk
    server node1 127.0.0.1:13306 check port 9200 inter 200ms fall 2 rise 2

listen head_http11
    bind 127.0.0.1:3307
    option httpchk
    http-check send meth HEAD uri / ver HTTP/1.1 hdr Host node1
    server node1 127.0.0.1:13306 check port 9200 inter 200ms fall 2 rise 2
)";

const ServerStatus up{"UP", "L7OK", "200"};
const ServerStatus downByAnswer{"DOWN", "L7STS", "503"};
const ServerStatus downByRefusal{"DOWN", "L4CON", ""};

std::string describe(const std::map<std::string, ServerStatus>& servers) {
  std::ostringstream text;
  for (const auto& [name, s] : servers) text << name << ": " << s.status << " " << s.checkStatus << " " << s.checkCode << "\n";
  return text.str();
}

class LoadBalancerTest : public testing::NodeTest {
 protected:
  void TearDown() override { node->sql("SET GLOBAL wsrep_desync=OFF"); }

  // Waits until both servers show `want`. The bound only catches a check
  // that never comes: at 200 ms intervals a change takes under a second.
  static void expectBothBecome(const HaproxyProcess& haproxy, const ServerStatus& want) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::map<std::string, ServerStatus> seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = haproxy.servers();
      if (seen.size() == 2 && seen["default_request/node1"] == want && seen["head_http11/node1"] == want) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "wanted " << want.status << " " << want.checkStatus << " " << want.checkCode << ", saw:\n"
                  << describe(seen) << "HAProxy said:\n"
                  << haproxy.log();
  }
};

TEST_F(LoadBalancerTest, HaproxyChecksFollowTheNodeInBothRequestStyles) {
  ServiceProcess service(nodeEnvironment());
  HaproxyProcess haproxy(haproxyConfiguration);
  expectBothBecome(haproxy, up);
  node->sql("SET GLOBAL wsrep_desync=ON");
  expectBothBecome(haproxy, downByAnswer);
  node->sql("SET GLOBAL wsrep_desync=OFF");
  expectBothBecome(haproxy, up);
}

TEST_F(LoadBalancerTest, HaproxyTakesTheServerDownWhenTheServiceIsGone) {
  HaproxyProcess haproxy(haproxyConfiguration);
  {
    ServiceProcess service(nodeEnvironment());
    expectBothBecome(haproxy, up);
  }
  expectBothBecome(haproxy, downByRefusal);
  ServiceProcess again(nodeEnvironment());
  expectBothBecome(haproxy, up);
}

TEST_F(LoadBalancerTest, DocumentedHaproxyConfigurationIsValid) {
  // -c parses and checks the whole file; it binds and connects nothing.
  EXPECT_NO_THROW(testing::runCommand("/usr/sbin/haproxy -c -q -f " + testing::shellQuoted(examples + "/haproxy.cfg") + " 2>&1"));
}

struct CheckScriptCase {
  const char* name;
  bool serviceRunning;
  bool desynced;
  int exitStatus;
};

void PrintTo(const CheckScriptCase& c, std::ostream* out) { *out << c.name; }

class CheckScriptTest : public LoadBalancerTest, public ::testing::WithParamInterface<CheckScriptCase> {};

TEST_P(CheckScriptTest, ExitStatusFollowsTheAnswer) {
  std::optional<ServiceProcess> service;
  if (GetParam().serviceRunning) service.emplace(nodeEnvironment());
  if (GetParam().desynced) node->sql("SET GLOBAL wsrep_desync=ON");
  // The shipped keepalived.conf's command, with this build's binary for the package's.
  std::ifstream conf(examples + "/keepalived.conf");
  std::string arguments;
  const std::string installed = "script \"/usr/bin/vellorin-check";
  for (std::string line; std::getline(conf, line);) {
    const auto at = line.find(installed);
    if (at != std::string::npos) arguments = line.substr(at + installed.size(), line.rfind('"') - at - installed.size());
  }
  ASSERT_EQ(arguments, " --service");
  const std::string command = testing::shellQuoted(VELLORIN_CHECK_BINARY) + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), GetParam().exitStatus);
}

// 2 for a 503 and for no service at all.
INSTANTIATE_TEST_SUITE_P(States, CheckScriptTest,
                         ::testing::Values(CheckScriptCase{"synced", true, false, 0},
                                           CheckScriptCase{"desynced", true, true, 2},
                                           CheckScriptCase{"service_not_running", false, false, 2}),
                         testing::CaseName());

}  // namespace
}  // namespace vellorin
