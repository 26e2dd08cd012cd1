#include "application_front.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace vellorin::testing {

namespace {

using Clock = std::chrono::steady_clock;

const std::string servicePassword = "vellorin-pass";
const std::string checkUser = "haproxy_check";
const Endpoint readerEndpoint{"127.0.0.1", 3306};
const Endpoint writerEndpoint{"127.0.0.1", 3307};

std::map<std::string, std::string> serviceEnvironment(CheckSetUp setUp, const std::string& socketPath,
                                                      const std::string& drainFile) {
  std::map<std::string, std::string> environment{
      {"MYSQL_SOCKET", socketPath}, {"MYSQL_USER", "vellorin"}, {"MYSQL_PASSWORD", servicePassword}};
  if (setUp == CheckSetUp::packageDefaults)
    environment.insert({{"VELLORIN_DRAIN_FILE", drainFile}, {"VELLORIN_OUT_WHEN_REJECTING", "1"}, {"VELLORIN_PATHS", "1"}});
  // Settings the caller's environment may carry would reach the service
  // too; empty is the same as unset to it.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("VELLORIN_")) environment.try_emplace(std::string(text.substr(0, text.find('='))));
  }
  return environment;
}

std::string milliseconds(std::chrono::milliseconds value) { return std::to_string(value.count()) + "ms"; }

void proxy(std::ostringstream& out, const std::string& name, const Endpoint& bind, bool writer, CheckSetUp setUp,
           const CheckTiming& timing, int nodes, const std::vector<std::string>& checkAddresses) {
  out << "listen " << name << "\n"
      << "    bind " << bind.host << ":" << bind.port << "\n"
      << "    balance leastconn\n";
  switch (setUp) {
    case CheckSetUp::packageDefaults:
      out << "    option httpchk\n"
          << "    http-check send meth GET uri " << (writer ? "/write" : "/ready") << "\n"
          << "    http-check disable-on-404\n";
      break;
    case CheckSetUp::noSettings:
      out << "    option httpchk\n"
          << "    http-check disable-on-404\n";
      break;
    case CheckSetUp::mysqlCheck:
      out << "    option mysql-check user " << checkUser << " post-41\n";
      break;
  }
  out << "    default-server check inter " << milliseconds(timing.inter) << " fall " << timing.fall << " rise "
      << timing.rise << " on-marked-down shutdown-sessions" << (setUp == CheckSetUp::mysqlCheck ? "" : " port 9200")
      << "\n";
  for (int node = 1; node <= nodes; ++node) {
    out << "    server node" << node << " " << GaleraCluster::clientAddress(node) << ":"
        << GaleraCluster::clientPort;
    if (setUp != CheckSetUp::mysqlCheck) out << " addr " << checkAddresses.at(static_cast<std::size_t>(node - 1));
    // One writer at a time, as docs/examples/haproxy.cfg suggests: no
    // certification conflicts between writers on two nodes.
    if (writer && node > 1) out << " backup";
    out << "\n";
  }
  out << "\n";
}

}  // namespace

const char* setUpName(CheckSetUp setUp) {
  switch (setUp) {
    case CheckSetUp::packageDefaults: return "A: vellorin, package defaults (/ready, /write)";
    case CheckSetUp::noSettings: return "B: vellorin, no settings (/)";
    case CheckSetUp::mysqlCheck: return "C: HAProxy mysql-check";
  }
  return "?";
}

void prepareFrontAccounts(const GaleraCluster& cluster) {
  cluster.sql("CREATE USER 'vellorin'@'localhost' IDENTIFIED BY '" + servicePassword + "'", 1);
  cluster.sql("CREATE USER '" + checkUser + "'@'%'", 1);
  prepareApplicationSchema(cluster.socketPath(1));
}

std::string frontConfiguration(CheckSetUp setUp, const CheckTiming& timing, int nodes,
                               const std::vector<std::string>& checkAddresses) {
  std::ostringstream out;
  out << "global\n"
      << "    stats socket @DIR@/admin.sock mode 600 level admin\n\n"
      << "defaults\n"
      << "    mode tcp\n"
      << "    timeout connect 5s\n"
      << "    timeout client 8h\n"
      << "    timeout server 8h\n"
      << "    timeout check " << milliseconds(timing.timeout) << "\n\n";
  proxy(out, "reader", readerEndpoint, false, setUp, timing, nodes, checkAddresses);
  proxy(out, "writer", writerEndpoint, true, setUp, timing, nodes, checkAddresses);
  return out.str();
}

ApplicationFront::ApplicationFront(const GaleraCluster& cluster, CheckSetUp setUp, const CheckTiming& timing,
                                   const std::string& drainDirectory)
    : drainDirectory_(drainDirectory) {
  std::vector<std::string> checkAddresses;
  if (setUp != CheckSetUp::mysqlCheck) {
    for (int node = 1; node <= cluster.nodes(); ++node) {
      services_.push_back(std::make_unique<ServiceOnVeth>(
          serviceEnvironment(setUp, cluster.socketPath(node), drainFile(node)), node));
      checkAddresses.push_back(services_.back()->address());
    }
  }
  haproxy_ = std::make_unique<HaproxyProcess>(frontConfiguration(setUp, timing, cluster.nodes(), checkAddresses));
}

ApplicationFront::~ApplicationFront() {
  haproxy_.reset();
  services_.clear();
}

std::string ApplicationFront::drainFile(int node) const {
  return drainDirectory_ + "/node" + std::to_string(node) + ".drain";
}

ApplicationLoadOptions ApplicationFront::loadOptions() const {
  ApplicationLoadOptions options;
  options.reader = readerEndpoint;
  options.writer = writerEndpoint;
  return options;
}

bool ApplicationFront::awaitAllUp(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool allUp = true;
    for (const auto& [name, status] : haproxy_->servers()) allUp = allUp && status.status == "UP";
    if (allUp) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ApplicationFront::describeServers() const {
  std::ostringstream text;
  for (const auto& [name, s] : haproxy_->servers())
    text << name << ": " << s.status << " " << s.checkStatus << " " << s.checkCode << "\n";
  return text.str();
}

const std::vector<NodeEvent>& allNodeEvents() {
  static const std::vector<NodeEvent> events{NodeEvent::desync,   NodeEvent::rejectQueries, NodeEvent::drain,
                                             NodeEvent::readOnly, NodeEvent::stop,          NodeEvent::kill};
  return events;
}

const char* eventName(NodeEvent event) {
  switch (event) {
    case NodeEvent::desync: return "wsrep_desync=ON";
    case NodeEvent::rejectQueries: return "wsrep_reject_queries=ALL";
    case NodeEvent::drain: return "drain file";
    case NodeEvent::readOnly: return "read_only=ON";
    case NodeEvent::stop: return "SIGSTOP";
    case NodeEvent::kill: return "kill -9";
  }
  return "?";
}

const char* recoveryName(NodeEvent event) {
  switch (event) {
    case NodeEvent::desync: return "wsrep_desync=OFF";
    case NodeEvent::rejectQueries: return "wsrep_reject_queries=NONE";
    case NodeEvent::drain: return "file removed";
    case NodeEvent::readOnly: return "read_only=OFF";
    case NodeEvent::stop: return "SIGCONT";
    case NodeEvent::kill: return "restart, rejoin by IST";
  }
  return "?";
}

bool appliesTo(NodeEvent event, CheckSetUp setUp) {
  return !(event == NodeEvent::drain && setUp == CheckSetUp::mysqlCheck);
}

Clock::time_point applyEvent(NodeEvent event, const GaleraCluster& cluster, const ApplicationFront& front,
                             int node) {
  switch (event) {
    case NodeEvent::desync:
      cluster.sql("SET GLOBAL wsrep_desync=ON", node);
      break;
    case NodeEvent::rejectQueries:
      cluster.sql("SET GLOBAL wsrep_reject_queries=ALL", node);
      break;
    case NodeEvent::drain: {
      const auto at = Clock::now();
      std::ofstream(front.drainFile(node)).put('\n');
      return at;
    }
    case NodeEvent::readOnly:
      cluster.sql("SET GLOBAL read_only=ON", node);
      break;
    case NodeEvent::stop:
    case NodeEvent::kill: {
      const pid_t pid = cluster.pid(node);
      const auto at = Clock::now();
      if (kill(pid, event == NodeEvent::stop ? SIGSTOP : SIGKILL) != 0)
        throw std::runtime_error("cannot signal node " + std::to_string(node) + "'s server");
      return at;
    }
  }
  // The statement's answer says it is in force.
  return Clock::now();
}

Clock::time_point recoverFromEvent(NodeEvent event, const GaleraCluster& cluster, const ApplicationFront& front,
                                   int node) {
  // Looked up first: the tool takes a moment.
  const pid_t stopped = event == NodeEvent::stop ? cluster.pid(node) : -1;
  const auto at = Clock::now();
  switch (event) {
    case NodeEvent::desync:
      cluster.sql("SET GLOBAL wsrep_desync=OFF", node);
      break;
    case NodeEvent::rejectQueries:
      cluster.sql("SET GLOBAL wsrep_reject_queries=NONE", node);
      break;
    case NodeEvent::drain:
      std::filesystem::remove(front.drainFile(node));
      break;
    case NodeEvent::readOnly:
      cluster.sql("SET GLOBAL read_only=OFF", node);
      break;
    case NodeEvent::stop:
      if (kill(stopped, SIGCONT) != 0)
        throw std::runtime_error("cannot continue node " + std::to_string(node) + "'s server");
      break;
    case NodeEvent::kill:
      cluster.startNode(node);
      break;
  }
  return at;
}

}  // namespace vellorin::testing
