#include "galera_node.hpp"

#include <mysql.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "shell.hpp"

namespace vellorin::testing {

namespace {

const std::string script = std::string(VELLORIN_SOURCE_DIR) + "/tools/galera-node";

std::string makeTempDir() {
  std::string pattern = "/tmp/vellorin-node-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A field as batch mode prints it.
void appendField(std::string& rows, const char* value, unsigned long length) {
  if (value == nullptr) {
    rows += "NULL";
    return;
  }
  for (unsigned long i = 0; i < length; ++i) {
    switch (value[i]) {
      case '\t': rows += "\\t"; break;
      case '\n': rows += "\\n"; break;
      case '\\': rows += "\\\\"; break;
      case '\0': rows += "\\0"; break;
      default: rows += value[i];
    }
  }
}

}  // namespace

std::string runSql(const std::string& socketPath, const std::string& statement, const std::string& password) {
  const std::unique_ptr<MYSQL, void (*)(MYSQL*)> mysql(mysql_init(nullptr), mysql_close);
  if (!mysql) throw std::runtime_error("mysql_init failed");
  const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  const unsigned int connectLimit = 10;  // seconds; generous, to catch a hang
  const unsigned int readLimit = 60;
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectLimit);
  mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &readLimit);
  if (mysql_real_connect(mysql.get(), "localhost", "root", password.c_str(), nullptr, 0, socketPath.c_str(), 0) ==
      nullptr)
    throw std::runtime_error("cannot log in to " + socketPath + ": " + mysql_error(mysql.get()));
  if (mysql_real_query(mysql.get(), statement.data(), statement.size()) != 0)
    throw std::runtime_error(statement + ": " + mysql_error(mysql.get()));
  const std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(mysql.get()), mysql_free_result);
  if (!result) {
    if (mysql_field_count(mysql.get()) != 0) throw std::runtime_error(statement + ": " + mysql_error(mysql.get()));
    return {};
  }
  std::string rows;
  const unsigned int columns = mysql_num_fields(result.get());
  while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    for (unsigned int column = 0; column < columns; ++column) {
      if (column > 0) rows += '\t';
      appendField(rows, row[column], lengths[column]);
    }
    rows += '\n';
  }
  return rows;
}

std::string GaleraCluster::dataDir(int node) const { return dir_ + "/node" + std::to_string(node) + "/data"; }

GaleraCluster::GaleraCluster(NodeOptions options) : dir_(makeTempDir()) {
  std::string command = script + " start " + shellQuoted(dir_) + " --nodes " + std::to_string(options.nodes);
  if (!options.galera) command += " --no-galera";
  if (options.arbitrator) command += " --arbitrator";
  if (!options.sstMethod.empty()) command += " --sst-method " + shellQuoted(options.sstMethod);
  if (options.tcp) command += " --tcp";
  // Each test program runs in a network namespace of its own, so the
  // default Galera ports never collide.
  std::istringstream lines(runCommand(command));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) sockets_.push_back(line);
  if (sockets_.size() != static_cast<std::size_t>(options.nodes)) throw std::runtime_error("node start printed no sockets");
}

GaleraCluster::~GaleraCluster() {
  const std::string command = script + " stop " + shellQuoted(dir_);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "warning: %s failed\n", command.c_str());
}

std::string GaleraCluster::tool(const std::string& command, int node) const {
  return runCommand(script + " " + command + " " + shellQuoted(dir_) + " " + std::to_string(node));
}

std::string GaleraCluster::sql(const std::string& statement, int node) const {
  return runSql(socketPath(node), statement);
}

std::string GaleraCluster::statusValue(const std::string& name, int node) const {
  const std::string row = sql("SHOW GLOBAL STATUS LIKE '" + name + "'", node);
  const auto tab = row.find('\t');
  if (tab == std::string::npos) throw std::runtime_error("no status row for " + name);
  return row.substr(tab + 1, row.find('\n', tab) - tab - 1);
}

long GaleraCluster::statusCounter(const std::string& name, int node) const {
  return std::stol(statusValue(name, node));
}

void GaleraCluster::stopNode(int node) const { tool("stop-node", node); }

void GaleraCluster::startNode(int node) const { tool("start-node", node); }

void GaleraCluster::startNodeBySst(int node, int donor) const {
  runCommand(script + " start-node " + shellQuoted(dir_) + " " + std::to_string(node) + " --sst" +
             (donor != 0 ? " --donor " + std::to_string(donor) : ""));
}

void GaleraCluster::fill(int node, int megabytes) const {
  runCommand(script + " fill " + shellQuoted(dir_) + " " + std::to_string(node) + " " + std::to_string(megabytes));
}

void GaleraCluster::bootstrap(int node) const { tool("bootstrap", node); }

void GaleraCluster::isolate(int node, bool cutOff) const {
  runCommand(script + " isolate " + shellQuoted(dir_) + " " + std::to_string(node) + (cutOff ? " on" : " off"));
}

int GaleraCluster::pid(int node) const { return std::stoi(tool("pid", node)); }

void GaleraCluster::letOtherUsersReachSockets() const {
  std::vector<std::string> directories{dir_};
  for (const auto& socket : sockets_) directories.push_back(socket.substr(0, socket.rfind('/')));
  for (const auto& directory : directories)
    if (chmod(directory.c_str(), 0711) != 0) throw std::runtime_error("cannot chmod " + directory);
}

HeldSession::HeldSession(const std::string& socketPath, const std::string& statement) : mysql_(mysql_init(nullptr)) {
  const unsigned int limit = 30;
  mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &limit);
  if (mysql_real_connect(mysql_, "localhost", "root", "", nullptr, 0, socketPath.c_str(), 0) == nullptr ||
      mysql_query(mysql_, statement.c_str()) != 0) {
    const std::string failure = statement + ": " + mysql_error(mysql_);
    mysql_close(mysql_);  // no destructor runs for a constructor that throws
    throw std::runtime_error(failure);
  }
}

HeldSession::~HeldSession() { mysql_close(mysql_); }

}  // namespace vellorin::testing
