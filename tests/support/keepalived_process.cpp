#include "keepalived_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellorin::testing {

KeepalivedProcess::KeepalivedProcess(const std::string& configuration) {
  std::string pattern = "/tmp/vellorin-keepalived-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string configPath = dir_ + "/keepalived.conf";
  std::ofstream(configPath) << configuration;
  const std::string logPath = dir_ + "/keepalived.log";
  // No destructor runs after a throwing constructor: a failure here removes the directory itself.
  const auto fail = [this](const std::string& what) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error(what);
  };
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) fail("cannot create " + logPath);
  // Pid files of its own, so that it never meets the machine's keepalived.
  const std::string pidFile = dir_ + "/keepalived.pid", vrrpPidFile = dir_ + "/vrrp.pid",
                    checkersPidFile = dir_ + "/checkers.pid";

  pid_ = fork();
  if (pid_ < 0) {
    close(logFd);
    fail("fork failed");
  }
  if (pid_ == 0) {
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    // -n: foreground; -l: log to the console (our log file); -D: details.
    execl("/usr/sbin/keepalived", "keepalived", "-n", "-l", "-D", "-f", configPath.c_str(), "-p", pidFile.c_str(),
          "-r", vrrpPidFile.c_str(), "-c", checkersPidFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(logFd);
}

KeepalivedProcess::~KeepalivedProcess() { stop(); }

void KeepalivedProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string KeepalivedProcess::log() const {
  std::ifstream in(dir_ + "/keepalived.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vellorin::testing
