// The shipped keepalived.conf, run for real: its track script,
// vellorin-check --service against the real service and a real Galera node,
// moves the VRRP instance between MASTER and FAULT, and the virtual address
// with it. keepalived -t cannot judge the file: Debian 12's 2.2.7 ends the
// test of any configuration with a vrrp_instance by sending itself SIGTERM
// (status 143), even for one that runs as below.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "vellorin_check.hpp"
#include "keepalived_process.hpp"
#include "node_fixture.hpp"
#include "service_process.hpp"
#include "shell.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::KeepalivedProcess;
using testing::ServiceProcess;

const std::string example = std::string(VELLORIN_SOURCE_DIR) + "/docs/examples/keepalived.conf";
const std::string installedCheck = "/usr/bin/vellorin-check";
const std::string virtualAddress = "192.0.2.10/24";

// vellorin-check installed as keepalived's script security wants it: owned
// by root, in directories that only root may write, and runnable by the
// example's script_user (nobody). The build tree may lie anywhere.
using InstalledCheck = testing::CheckBinaryCopy;

// The example with the installed command's path substituted: nothing else.
// Its interface, eth0, and its addresses are this test's own (below).
std::string shippedConfiguration(const InstalledCheck& check) {
  std::string text = readFile(example);
  const auto at = text.find(installedCheck + " --service");
  if (at == std::string::npos) throw std::runtime_error("the example no longer runs " + installedCheck + " --service");
  text.replace(at, installedCheck.size(), check.path());
  return text;
}

bool holdsVirtualAddress() {
  return testing::runCommand("ip -4 -o addr show dev eth0").find(" " + virtualAddress + " ") != std::string::npos;
}

class KeepalivedTest : public testing::NodeTest {
 protected:
  // The test's private network gets the example's interface: eth0, one end
  // of a veth pair, with an address of the node's own, as on a real host.
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    testing::runCommand(
        "ip link add eth0 type veth peer name eth0-peer && ip addr add 192.0.2.2/24 dev eth0 && "
        "ip link set eth0 up && ip link set eth0-peer up");
  }
  static void TearDownTestSuite() {
    testing::runShell("ip link del eth0");
    NodeTest::TearDownTestSuite();
  }
  void TearDown() override { node->sql("SET GLOBAL wsrep_desync=OFF"); }

  // VRRP waits about 3 advertisement intervals before MASTER, and the
  // script's fall 2 and rise 2 at 2-second intervals take about 4 seconds;
  // the bound only catches a change that never comes.
  static void expectVirtualAddress(bool held, const KeepalivedProcess& keepalived) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holdsVirtualAddress() == held) return;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << (held ? "never took " : "never gave up ") << virtualAddress << "; keepalived said:\n"
                  << keepalived.log();
  }
};

TEST_F(KeepalivedTest, ShippedExampleMovesTheVirtualAddressWithTheNode) {
  const InstalledCheck check;
  std::optional<ServiceProcess> service(std::in_place, nodeEnvironment());
  KeepalivedProcess keepalived(shippedConfiguration(check));
  expectVirtualAddress(true, keepalived);  // synced: BACKUP, then MASTER alone
  node->sql("SET GLOBAL wsrep_desync=ON");
  expectVirtualAddress(false, keepalived);  // 503: the script fails, FAULT
  node->sql("SET GLOBAL wsrep_desync=OFF");
  expectVirtualAddress(true, keepalived);
  service.reset();
  expectVirtualAddress(false, keepalived);  // nothing answers on 9200
  const std::string log = keepalived.log();
  EXPECT_NE(log.find("Entering MASTER STATE"), std::string::npos) << log;
  EXPECT_NE(log.find("Entering FAULT STATE"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellorin
