#include "keepalived_process.hpp"

#include <fstream>
#include <sstream>

namespace vellorin::testing {

KeepalivedProcess::KeepalivedProcess(const std::string& configuration) {
  const std::string configPath = dir_ / "keepalived.conf";
  std::ofstream(configPath) << configuration;
  // -n: foreground; -l: log to the console (our log file); -D: details. Pid
  // files of its own, so that it never meets the machine's keepalived.
  keepalived_ = ChildProcess({.command = {"/usr/sbin/keepalived", "-n", "-l", "-D", "-f", configPath, "-p",
                                          dir_ / "keepalived.pid", "-r", dir_ / "vrrp.pid", "-c", dir_ / "checkers.pid"},
                              .outputPath = dir_ / "keepalived.log",
                              .stopSignal = SIGTERM});
}

std::string KeepalivedProcess::log() const {
  std::ifstream in(dir_ / "keepalived.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vellorin::testing
