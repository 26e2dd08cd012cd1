// Load balancers driven by the real service on its real port, against a real
// Galera node: HAProxy's own health checks take a server up and down, the
// shipped example closes the sessions of a server it takes down, and the
// keepalived check command's exit status follows the node.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "child_process.hpp"
#include "haproxy_process.hpp"
#include "temporary_directory.hpp"
#include "node_fixture.hpp"
#include "service_process.hpp"
#include "shell.hpp"
#include "tcp_forwarder.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::HaproxyProcess;
using testing::ServerStatus;
using testing::ServiceProcess;
using testing::TcpForwarder;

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

// Replaces each of the `count` occurrences of `from`; any other count means
// the example changed shape and the test must follow it.
void substitute(std::string& text, const std::string& from, const std::string& to, int count = 1) {
  int found = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++found;
  }
  if (found != count)
    throw std::runtime_error("the example has " + std::to_string(found) + " \"" + from + "\", not " +
                             std::to_string(count));
}

// The shipped example, its addresses substituted in both of its proxies
// (the readers' and the writer's): node1 is this node, its data port a
// forwarder to the server's socket; node2 and node3 keep their placeholder
// addresses, which nothing answers in the test's private network. The
// stats socket moves to HaproxyProcess's directory.
constexpr unsigned short node1DataPort = 13306;
std::string shippedHaproxyConfiguration() {
  std::string text = readFile(examples + "/haproxy.cfg");
  substitute(text, "/run/haproxy/admin.sock", "@DIR@/admin.sock");
  substitute(text, "server node1 192.0.2.11:3306", "server node1 127.0.0.1:" + std::to_string(node1DataPort), 2);
  return text;
}

struct ClientSession {
  ClientSession() : mysql(mysql_init(nullptr)) {}
  ~ClientSession() { mysql_close(mysql); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  MYSQL* mysql;
};

// A database session through HAProxy's port 3306, as an application opens
// it. The node sees a socket connection from root (the forwarder), so root
// logs in by its peer credentials.
std::unique_ptr<ClientSession> sessionThroughHaproxy() {
  auto session = std::make_unique<ClientSession>();
  const unsigned int tcp = MYSQL_PROTOCOL_TCP;
  const unsigned int limit = 5;
  mysql_options(session->mysql, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_options(session->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_options(session->mysql, MYSQL_OPT_READ_TIMEOUT, &limit);
  if (mysql_real_connect(session->mysql, "127.0.0.1", "root", "", nullptr, 3306, nullptr, 0) == nullptr)
    throw std::runtime_error(std::string("login through HAProxy failed: ") + mysql_error(session->mysql));
  return session;
}

// The example as shipped: checks every 2 seconds, down after two failures,
// up after two passes, so a change shows within about 6 seconds; the bound
// only catches a check that never comes.
void expectServerBecomes(const HaproxyProcess& haproxy, const std::string& server, const ServerStatus& want,
                         const std::string& proxy = "galera") {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::map<std::string, ServerStatus> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = haproxy.servers();
    if (seen[proxy + "/" + server] == want) return;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "wanted " << server << " " << want.status << " " << want.checkStatus << " " << want.checkCode
                << ", saw:\n"
                << describe(seen) << "HAProxy said:\n"
                << haproxy.log();
}

void expectNode1Becomes(const HaproxyProcess& haproxy, const ServerStatus& want) {
  expectServerBecomes(haproxy, "node1", want);
}

// node1's srv_op_state in `show servers state`, which carries no check
// status: 2 running, 0 stopped.
std::string node1OperationalState(const HaproxyProcess& haproxy) {
  std::istringstream lines(haproxy.runtimeCommand("show servers state galera"));
  std::string line;
  std::getline(lines, line);  // the format's version
  std::getline(lines, line);
  std::istringstream header(line.substr(line.rfind("# ", 0) == 0 ? 2 : 0));
  std::vector<std::string> names;
  for (std::string name; header >> name;) names.push_back(name);
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::map<std::string, std::string> field;
    for (std::size_t i = 0; i < names.size() && row >> field[names[i]]; ++i) {
    }
    if (field["srv_name"] == "node1") return field["srv_op_state"];
  }
  return "no node1 in: " + haproxy.runtimeCommand("show servers state galera");
}

TEST_F(LoadBalancerTest, ShippedHaproxyExampleClosesTheSessionsOfANodeMarkedDown) {
  ServiceProcess service(nodeEnvironment());
  TcpForwarder forwarder(node1DataPort, node->socketPath());
  HaproxyProcess haproxy(shippedHaproxyConfiguration());
  expectNode1Becomes(haproxy, up);
  EXPECT_EQ(node1OperationalState(haproxy), "2");
  const auto session = sessionThroughHaproxy();
  ASSERT_EQ(mysql_ping(session->mysql), 0) << mysql_error(session->mysql);

  node->sql("SET GLOBAL wsrep_desync=ON");
  expectNode1Becomes(haproxy, downByAnswer);
  EXPECT_EQ(node1OperationalState(haproxy), "0");
  // on-marked-down shutdown-sessions: HAProxy closed the open session when
  // it marked the server down; without it the session would stay open (the
  // example lets sessions idle for 8 hours).
  EXPECT_NE(mysql_ping(session->mysql), 0) << "the session outlived its server's marking down";
  EXPECT_THROW(sessionThroughHaproxy(), std::runtime_error) << "no server left to take a new session";

  node->sql("SET GLOBAL wsrep_desync=OFF");
  expectNode1Becomes(haproxy, up);
  const auto again = sessionThroughHaproxy();
  EXPECT_EQ(mysql_ping(again->mysql), 0) << mysql_error(again->mysql);
}

// The shipped example with node2 standing in for another healthy node: its
// data port a second forwarder to the same server, its check a responder
// that always answers 200 (vellorin's port is fixed, so a second one cannot
// run here).
constexpr unsigned short node2DataPort = 13307;
constexpr unsigned short node2CheckPort = 9201;
std::string shippedHaproxyConfigurationWithNode2() {
  std::string text = shippedHaproxyConfiguration();
  substitute(text, "server node2 192.0.2.12:3306",
             "server node2 127.0.0.1:" + std::to_string(node2DataPort) + " port " + std::to_string(node2CheckPort), 2);
  return text;
}

// Answers every connection on the port with a fixed 200, as a healthy
// node's vellorin would; stopped when it goes out of scope.
class AlwaysHealthyResponder {
 public:
  explicit AlwaysHealthyResponder(unsigned short port)
      : server_({.command = {"python3", "-c",
                             "import http.server as s\n"
                             "class H(s.BaseHTTPRequestHandler):\n"
                             "  def do_OPTIONS(self):\n"
                             "    self.send_response(200); self.send_header(\"Content-Length\", \"3\"); self.end_headers(); "
                             "self.wfile.write(b\"OK\\n\")\n"
                             "  do_GET = do_HEAD = do_OPTIONS\n"
                             "  def log_message(self, *args): pass\n"
                             "s.HTTPServer((\"127.0.0.1\", " + std::to_string(port) + "), H).serve_forever()"},
                 .outputPath = "/dev/null",
                 .stopSignal = SIGTERM}) {
    // Ready once the port takes a connection; the bound only catches one that never comes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (testing::runShell("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/").status != 0) {
      if (!server_.running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the stand-in for node2 never listened");
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  testing::ChildProcess server_;
};

const ServerStatus drainedByAnswer{"NOLB", "L7OKC", "404"};

TEST_F(LoadBalancerTest, ShippedHaproxyExampleDrainsANodeWithoutClosingItsSessions) {
  const testing::TemporaryDirectory directory;
  auto environment = nodeEnvironment();
  environment["VELLORIN_DRAIN_FILE"] = directory / "drain";
  ServiceProcess service(environment);
  TcpForwarder node1Data(node1DataPort, node->socketPath());
  TcpForwarder node2Data(node2DataPort, node->socketPath());
  HaproxyProcess haproxy(shippedHaproxyConfigurationWithNode2());
  // The session to keep is opened while node1 is the only server up.
  expectNode1Becomes(haproxy, up);
  expectServerBecomes(haproxy, "node2", downByRefusal);
  expectServerBecomes(haproxy, "node3", {"DOWN", "L4CON", ""});
  const auto session = sessionThroughHaproxy();
  ASSERT_EQ(mysql_ping(session->mysql), 0) << mysql_error(session->mysql);
  ASSERT_EQ(haproxy.sessionTotals().at("galera/node1"), 1) << "the session to keep is not node1's";
  AlwaysHealthyResponder node2Check(node2CheckPort);
  expectServerBecomes(haproxy, "node2", up);

  directory.create("drain");
  expectNode1Becomes(haproxy, drainedByAnswer);
  // The open session stays and keeps working: no shutdown-sessions for NOLB.
  EXPECT_EQ(mysql_query(session->mysql, "SELECT 1"), 0) << mysql_error(session->mysql);
  if (MYSQL_RES* result = mysql_store_result(session->mysql)) mysql_free_result(result);
  // New sessions go to node2 alone. They stay open: under leastconn node2
  // then holds as many as node1 after the first, so a node1 still in the
  // pool would take the second or the third.
  const auto before = haproxy.sessionTotals();
  std::vector<std::unique_ptr<ClientSession>> fresh;
  for (int i = 0; i < 4; ++i) {
    fresh.push_back(sessionThroughHaproxy());
    EXPECT_EQ(mysql_ping(fresh.back()->mysql), 0) << mysql_error(fresh.back()->mysql);
  }
  const auto after = haproxy.sessionTotals();
  EXPECT_EQ(after.at("galera/node1"), before.at("galera/node1")) << "a drained node took a new session";
  EXPECT_EQ(after.at("galera/node2"), before.at("galera/node2") + 4);
  fresh.clear();

  std::filesystem::remove(directory / "drain");
  expectNode1Becomes(haproxy, up);
  EXPECT_EQ(mysql_ping(session->mysql), 0) << "the session opened before the drain is still there";
}

// The writer's proxy asks /write: a node that turns read-only leaves the
// writers and keeps serving readers; a drained one takes no new session in
// either. node2 and node3 answer nothing here, so node1 is the last node:
// drained, it keeps its open session and the proxy takes no new one.
TEST_F(LoadBalancerTest, ShippedHaproxyExampleSendsWritersOnlyToAWritableNode) {
  const testing::TemporaryDirectory directory;
  auto environment = nodeEnvironment();
  environment["VELLORIN_PATHS"] = "1";
  environment["VELLORIN_DRAIN_FILE"] = directory / "drain";
  ServiceProcess service(environment);
  TcpForwarder node1Data(node1DataPort, node->socketPath());
  HaproxyProcess haproxy(shippedHaproxyConfiguration());
  expectServerBecomes(haproxy, "node1", up, "galera");
  expectServerBecomes(haproxy, "node1", up, "galera-writer");
  node->sql("SET GLOBAL read_only=ON");
  expectServerBecomes(haproxy, "node1", downByAnswer, "galera-writer");
  const auto readers = haproxy.servers()["galera/node1"];
  node->sql("SET GLOBAL read_only=OFF");
  EXPECT_EQ(readers, up) << "a read-only node left the readers";
  expectServerBecomes(haproxy, "node1", up, "galera-writer");
  const auto session = sessionThroughHaproxy();
  directory.create("drain");
  expectServerBecomes(haproxy, "node1", drainedByAnswer, "galera-writer");
  expectServerBecomes(haproxy, "node1", drainedByAnswer, "galera");
  EXPECT_EQ(mysql_ping(session->mysql), 0) << "the last node's open session did not survive its drain";
  EXPECT_THROW(sessionThroughHaproxy(), std::runtime_error) << "a drained last node took a new session";
}

// `haproxy -c` parses and checks a whole file; it binds and connects
// nothing. Warnings ("missing timeouts", ...) count as failures: -dW makes
// them fail the check, and none may be printed. HAProxy 2.6 says the file
// is valid; 3.0 says nothing for a clean file.
void expectCleanHaproxyCheck(const std::string& path) {
  const auto outcome = testing::runShell("/usr/sbin/haproxy -c -dW -f " + testing::shellQuoted(path) + " 2>&1");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_TRUE(outcome.output.empty() || outcome.output == "Configuration file is valid\n") << outcome.output;
}

std::vector<std::string> nonBlankLines(const std::string& text, bool dropComments) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos || (dropComments && line[first] == '#')) continue;
    lines.push_back(line);
  }
  return lines;
}

// The HAProxy example of vellorin(8): the lines between .EX and .EE that
// follow the mention of the shipped file, unescaped.
std::string manPageHaproxyExample() {
  const std::string page = readFile(std::string(VELLORIN_SOURCE_DIR) + "/docs/vellorin.8");
  const auto mention = page.find("docs/examples/haproxy.cfg");
  const auto begin = page.find(".EX\n", mention);
  const auto end = page.find(".EE\n", begin);
  if (mention == std::string::npos || begin == std::string::npos || end == std::string::npos)
    throw std::runtime_error("vellorin(8) has no HAProxy example after the mention of docs/examples/haproxy.cfg");
  std::string example = page.substr(begin + 4, end - begin - 4);
  for (std::size_t at; (at = example.find("\\-")) != std::string::npos;) example.replace(at, 2, "-");
  return example;
}

TEST_F(LoadBalancerTest, ShippedHaproxyExampleAndTheManPagesCopyAreCleanAndTheSame) {
  expectCleanHaproxyCheck(examples + "/haproxy.cfg");
  const std::string example = manPageHaproxyExample();
  EXPECT_EQ(nonBlankLines(example, false), nonBlankLines(readFile(examples + "/haproxy.cfg"), true));
  char path[] = "/tmp/vellorin-man-haproxy-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << example;
  expectCleanHaproxyCheck(path);
  std::remove(path);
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
