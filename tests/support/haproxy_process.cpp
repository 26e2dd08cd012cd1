#include "haproxy_process.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellorin::testing {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

}  // namespace

HaproxyProcess::HaproxyProcess(const std::string& configuration) {
  const std::string configPath = dir_ / "haproxy.cfg";
  std::ofstream(configPath) << replaceAll(configuration, "@DIR@", dir_.path().string());
  // -db: foreground, no daemon; -W would add a master process to kill.
  haproxy_ = ChildProcess({.command = {"/usr/sbin/haproxy", "-db", "-f", configPath}, .outputPath = dir_ / "haproxy.log"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      runtimeCommand("show info");
      return;
    } catch (const std::runtime_error&) {
      if (!haproxy_.running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("HAProxy did not start: " + log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string HaproxyProcess::runtimeCommand(const std::string& command) const {
  const std::string path = dir_ / "admin.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::logic_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot connect to " + path);
  }
  // Without "prompt" the runtime API answers one command and closes.
  const std::string line = command + "\n";
  const bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string answer;
  char chunk[4096];
  ssize_t n = 0;
  while (sent && (n = recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  if (!sent || n < 0) throw std::runtime_error("runtime API failed on: " + command);
  return answer;
}

std::map<std::string, std::map<std::string, std::string>> HaproxyProcess::serverRows() const {
  std::istringstream lines(runtimeCommand("show stat"));
  std::string header;
  std::getline(lines, header);
  if (header.rfind("# ", 0) != 0) throw std::runtime_error("unexpected show stat header: " + header);
  const auto names = splitCsv(header.substr(2));
  for (const char* needed : {"pxname", "svname", "status", "check_status", "check_code", "stot"})
    if (std::find(names.begin(), names.end(), needed) == names.end())
      throw std::runtime_error(std::string("show stat lacks ") + needed);

  std::map<std::string, std::map<std::string, std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto fields = splitCsv(line);
    if (fields.size() < names.size()) fields.resize(names.size());  // getline drops a trailing empty field
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = fields[i];
    if (row["svname"] == "FRONTEND" || row["svname"] == "BACKEND") continue;
    rows[row["pxname"] + "/" + row["svname"]] = std::move(row);
  }
  return rows;
}

std::map<std::string, ServerStatus> HaproxyProcess::servers() const {
  std::map<std::string, ServerStatus> result;
  for (auto& [server, row] : serverRows()) result[server] = ServerStatus{row["status"], row["check_status"], row["check_code"]};
  return result;
}

std::map<std::string, long> HaproxyProcess::sessionTotals() const {
  std::map<std::string, long> result;
  for (auto& [server, row] : serverRows()) result[server] = std::stol(row["stot"].empty() ? "0" : row["stot"]);
  return result;
}

std::string HaproxyProcess::log() const {
  std::ifstream in(dir_ / "haproxy.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vellorin::testing
