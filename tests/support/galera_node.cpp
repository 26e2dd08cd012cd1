#include "galera_node.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vellorin::testing {

namespace {

const std::string script = std::string(VELLORIN_SOURCE_DIR) + "/tools/galera-node";

std::string makeTempDir() {
  std::string pattern = "/tmp/vellorin-node-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ShellOutcome runShell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string output;
  std::array<char, 4096> chunk;
  std::size_t got = 0;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) output.append(chunk.data(), got);
  const int status = pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string runCommand(const std::string& command) {
  ShellOutcome outcome = runShell(command);
  if (outcome.status != 0) {
    throw std::runtime_error("command failed (" + std::to_string(outcome.status) + "): " + command);
  }
  return std::move(outcome.output);
}

GaleraCluster::GaleraCluster(NodeOptions options) : dir_(makeTempDir()) {
  std::string command = script + " start " + shellQuoted(dir_) + " --nodes " + std::to_string(options.nodes);
  if (!options.galera) command += " --no-galera";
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

std::string GaleraCluster::sql(const std::string& statement, int node) const {
  return runCommand(script + " sql " + shellQuoted(dir_) + " " + std::to_string(node) + " " + shellQuoted(statement));
}

long GaleraCluster::statusCounter(const std::string& name, int node) const {
  const std::string row = sql("SHOW GLOBAL STATUS LIKE '" + name + "'", node);
  const auto tab = row.find('\t');
  if (tab == std::string::npos) throw std::runtime_error("no status row for " + name);
  return std::stol(row.substr(tab + 1));
}

void GaleraCluster::stopNode(int node) const {
  runCommand(script + " stop-node " + shellQuoted(dir_) + " " + std::to_string(node));
}

void GaleraCluster::startNode(int node) const {
  runCommand(script + " start-node " + shellQuoted(dir_) + " " + std::to_string(node));
}

int GaleraCluster::pid(int node) const {
  return std::stoi(runCommand(script + " pid " + shellQuoted(dir_) + " " + std::to_string(node)));
}

void GaleraCluster::letOtherUsersReachSockets() const {
  std::vector<std::string> directories{dir_};
  for (const auto& socket : sockets_) directories.push_back(socket.substr(0, socket.rfind('/')));
  for (const auto& directory : directories)
    if (chmod(directory.c_str(), 0711) != 0) throw std::runtime_error("cannot chmod " + directory);
}

}  // namespace vellorin::testing
