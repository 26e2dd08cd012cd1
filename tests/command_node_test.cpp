// vellorin-check on a real Galera node: for each state and fault, its exit
// status is the real service's answer for the same state, as the same user,
// and the report names the reason; --follow prints exactly the changes,
// as lines and as JSON objects.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "case_name.hpp"
#include "vellorin_check.hpp"
#include "galera_node.hpp"
#include "node_fixture.hpp"
#include "service_process.hpp"
#include "system_user.hpp"

namespace vellorin {
namespace {

using testing::runVellorinCheck;
using testing::shellQuoted;

const std::string otherUserName = "vellorin-check-test";

// The service's status code for the same settings, run as `identity`.
int serviceAnswer(const std::map<std::string, std::string>& environment,
                  std::optional<testing::Identity> identity = std::nullopt) {
  testing::ServiceLaunch launch;
  launch.runAs = identity;
  testing::ServiceProcess service(environment, {}, true, launch);
  const auto answer = testing::parseAnswer(testing::exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").received);
  if (!answer) return 0;
  return answer->statusLine.find(" 200 ") != std::string::npos ? 200 : 503;
}

std::string asUser(const testing::SystemUser& user) {
  return "setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" + std::to_string(user.gid()) +
         " --clear-groups ";
}

class CheckCommandNodeTest : public testing::NodeTest {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    otherUser = std::make_unique<testing::SystemUser>(otherUserName);
  }
  static void TearDownTestSuite() {
    otherUser.reset();
    NodeTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<testing::SystemUser> otherUser;

 public:
  static void desync(bool on) { setDesync(on); }
  static void signalServer(int signal) { kill(node->pid(), signal); }
  static void killServer() { node->stopNode(); }
  static void sql(const std::string& statement) { node->sql(statement); }
  // The node's socket by a path longer than a Unix socket's address holds.
  static std::string longSocketPath() {
    const std::string path = node->socketPath();
    const auto slash = path.rfind('/');
    std::string dots;
    while (dots.size() < 120) dots += "./";
    return path.substr(0, slash + 1) + dots + path.substr(slash + 1);
  }
  using NodeTest::shutDownServer;
  using NodeTest::startServerAgain;
};

struct NodeCase {
  const char* name;
  std::function<void()> enter;  // puts the node or the settings in the state
  std::function<void()> leave;  // and back
  std::map<std::string, std::string> environment;  // MYSQL_SOCKET is added unless set
  bool asOtherUser;
  int exitStatus;  // 0 in the pool; 1 out on purpose or on the way back; 2 a fault
  const char* firstLine;
  std::string reason;
};

void PrintTo(const NodeCase& c, std::ostream* out) { *out << c.name; }

class CheckCommandNodeCases : public CheckCommandNodeTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(CheckCommandNodeCases, ExitStatusIsTheServicesAnswerAndTheReportNamesTheReason) {
  const NodeCase& c = GetParam();
  auto environment = c.environment;
  environment.emplace("MYSQL_SOCKET", node->socketPath());
  if (environment["MYSQL_SOCKET"] == "@LONG@") environment["MYSQL_SOCKET"] = longSocketPath();
  if (c.enter) c.enter();
  std::optional<testing::Identity> identity;
  std::string prefix;
  std::optional<testing::CheckBinaryCopy> reachable;
  if (c.asOtherUser) {
    identity = testing::Identity{otherUser->uid(), otherUser->gid()};
    prefix = asUser(*otherUser);
    reachable.emplace();
  }
  const auto outcome = runVellorinCheck(environment, "", prefix, reachable ? reachable->path() : VELLORIN_CHECK_BINARY);
  const int service = serviceAnswer(environment, identity);
  if (c.leave) c.leave();
  EXPECT_EQ(outcome.status, c.exitStatus) << outcome.output;
  EXPECT_EQ(service == 200, outcome.status == 0) << "the command and the service (" << service << ") disagree";
  EXPECT_EQ(outcome.firstLine().rfind(c.firstLine, 0), 0u) << outcome.output;
  EXPECT_NE(outcome.output.find(c.reason), std::string::npos) << outcome.output;
}

void desync(bool on) { CheckCommandNodeTest::desync(on); }
void signalServer(int signal) { CheckCommandNodeTest::signalServer(signal); }
void killServer() { CheckCommandNodeTest::killServer(); }
void shutDownServer() { CheckCommandNodeTest::shutDownServer(); }
void startServerAgain() { CheckCommandNodeTest::startServerAgain(); }
void sql(const std::string& statement) { CheckCommandNodeTest::sql(statement); }

INSTANTIATE_TEST_SUITE_P(
    Node, CheckCommandNodeCases,
    ::testing::Values(
        NodeCase{"synced", {}, {}, {}, false, 0, "GALERA OK - Primary, Synced, ON", "server 1"},
        NodeCase{"desynced", [] { desync(true); }, [] { desync(false); }, {}, false,
                 1, "GALERA WARNING - local state Donor/Desynced", "wsrep_local_state_comment  Donor/Desynced"},
        NodeCase{"refused_login", {}, {}, {{"MYSQL_USER", "nobody"}}, false,
                 2, "GALERA CRITICAL - login refused for 'nobody'", "Access denied for user 'nobody'"},
        NodeCase{"missing_socket", {}, {}, {{"MYSQL_SOCKET", "/run/vellorin-check-test/none.sock"}}, false,
                 2, "GALERA CRITICAL - no socket at /run/vellorin-check-test/none.sock", "MYSQL_SOCKET sets the path"},
        NodeCase{"denied_directory", {}, {}, {}, true, 2, "GALERA CRITICAL - permission denied on the socket's directory",
                 "does not let " + otherUserName + " (uid"},
        NodeCase{"stalled_server", [] { signalServer(SIGSTOP); }, [] { signalServer(SIGCONT); }, {}, false,
                 2, "GALERA CRITICAL - server silent past the 1 s limit", "did not answer within 1 s"},
        // Killed (tools/galera-node stop-node sends SIGKILL): its socket file
        // stays behind and refuses every connection.
        NodeCase{"killed_server", killServer, startServerAgain, {}, false, 2, "GALERA CRITICAL - cannot connect to ",
                 "a socket left behind by a stopped server refuses connections"},
        NodeCase{"shut_down_server", shutDownServer, startServerAgain, {}, false, 2, "GALERA CRITICAL - no socket at ",
                 "the server is not running, or it listens on another path"},
        // The server runs; the path is what cannot work.
        NodeCase{"socket_path_too_long", {}, {}, {{"MYSQL_SOCKET", "@LONG@"}}, false, 2,
                 "GALERA CRITICAL - socket path too long", "a Unix socket's path holds at most 107"},
        // The account exists; only the OS user of its name gets in by it.
        NodeCase{"peer_credentials_account_as_another_user",
                 [] { sql("CREATE USER 'peer_only'@'localhost' IDENTIFIED VIA unix_socket"); },
                 [] { sql("DROP USER 'peer_only'@'localhost'"); }, {{"MYSQL_USER", "peer_only"}}, false, 2,
                 "GALERA CRITICAL - login refused for 'peer_only' to root (uid 0)",
                 "run as the OS user 'peer_only'"},
        NodeCase{"rejecting_queries", [] { sql("SET GLOBAL wsrep_reject_queries=ALL"); },
                 [] { sql("SET GLOBAL wsrep_reject_queries=NONE"); }, {{"VELLORIN_OUT_WHEN_REJECTING", "1"}}, false, 1,
                 "GALERA WARNING - rejecting queries (wsrep_reject_queries ALL)", "ERROR 1047"}),
    testing::CaseName());

// Lines without the 21 characters of their local time.
std::vector<std::string> withoutTime(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min<std::size_t>(21, line.size())));
  return lines;
}

TEST_F(CheckCommandNodeTest, FollowPrintsExactlyTheChangesThroughADesyncAndBack) {
  const std::map<std::string, std::string> environment{{"MYSQL_SOCKET", node->socketPath()}};
  testing::FollowingCheck text(environment, "--follow 0.2");
  testing::FollowingCheck json(environment, "--follow 0.2 --json");
  const auto waitForBoth = [&](std::size_t lines) {
    text.waitForLines(lines);
    json.waitForLines(lines);
  };
  waitForBoth(1);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // checks with no change print nothing
  setDesync(true);
  waitForBoth(2);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  setDesync(false);
  waitForBoth(3);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  text.stop();
  json.stop();

  const std::string textOutput = text.waitForLines(3);
  const std::vector<std::string> expected{
      "200  Primary, Synced, ON",
      "503  Primary, Donor/Desynced, ON  (local state Donor/Desynced)",
      "200  Primary, Synced, ON",
  };
  EXPECT_EQ(withoutTime(textOutput), expected) << textOutput;
  // The same changes, one object per line, read by a real JSON reader.
  const std::string jsonOutput = json.waitForLines(3);
  const auto parsed = testing::runShell(
      "printf '%s' " + shellQuoted(jsonOutput) +
      " | python3 -c 'import json,sys\nfor line in sys.stdin:\n o=json.loads(line); "
      "print(o[\"status\"], o[\"values\"][\"wsrep_local_state_comment\"], o[\"summary\"], len(o[\"time\"]))'");
  EXPECT_EQ(parsed.output,
            "200 Synced Primary, Synced, ON 19\n"
            "503 Donor/Desynced local state Donor/Desynced 19\n"
            "200 Synced Primary, Synced, ON 19\n")
      << jsonOutput;
}

TEST(CheckCommandPlainServer, NotAGaleraNodeSaysSo) {
  testing::GaleraCluster server(testing::NodeOptions{.nodes = 1, .galera = false});
  const std::map<std::string, std::string> environment{{"MYSQL_SOCKET", server.socketPath()}};
  const auto outcome = runVellorinCheck(environment);
  EXPECT_EQ(serviceAnswer(environment), 503);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.firstLine().rfind("GALERA CRITICAL - not a Galera node", 0), 0u) << outcome.output;
  EXPECT_NE(outcome.output.find("runs without Galera replication"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace vellorin
