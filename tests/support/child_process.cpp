#include "child_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

namespace vellorin::testing {

ChildProcess::ChildProcess(const ChildLaunch& launch)
    : ownGroup_(launch.ownGroup), stopSignal_(launch.stopSignal), stopGrace_(launch.stopGrace) {
  // Everything the child uses is made here: after the fork it may not allocate.
  std::vector<std::string> arguments = launch.command;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = launch.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int output = -1;
  if (!launch.outputPath.empty()) {
    output = open(launch.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) throw std::runtime_error("cannot create " + launch.outputPath);
  }

  pid_ = fork();
  if (pid_ == 0) {
    if (launch.ownGroup) setpgid(0, 0);
    if (output >= 0 && !launch.errorOnly) dup2(output, STDOUT_FILENO);
    if (output >= 0) dup2(output, STDERR_FILENO);
    if (launch.prepare && !launch.prepare()) _exit(126);
    if (argv.size() == 1) _exit(0);
    if (launch.environment) execvpe(argv[0], argv.data(), envp.data());
    else execvp(argv[0], argv.data());
    _exit(127);
  }
  if (output >= 0) close(output);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (launch.ownGroup) setpgid(pid_, pid_);  // either side may run first
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    stopTarget_ = std::exchange(other.stopTarget_, -1);
    ownGroup_ = other.ownGroup_;
    stopSignal_ = other.stopSignal_;
    stopGrace_ = other.stopGrace_;
    ended_ = std::exchange(other.ended_, false);
    waitStatus_ = std::exchange(other.waitStatus_, std::nullopt);
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  const pid_t reaped = waitpid(pid_, &status, WNOHANG);
  if (reaped == 0) return true;
  ended_ = true;
  if (reaped == pid_) waitStatus_ = status;
  return false;
}

std::optional<int> ChildProcess::exitStatus() const {
  if (!waitStatus_) return std::nullopt;
  return WIFEXITED(*waitStatus_) ? WEXITSTATUS(*waitStatus_) : 128 + WTERMSIG(*waitStatus_);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return exitStatus();
}

void ChildProcess::signal(int number, bool wholeGroup) const {
  if (wholeGroup && ownGroup_) kill(-pid_, number);
  else kill(stopTarget_ > 0 ? stopTarget_ : pid_, number);
}

void ChildProcess::stop() {
  if (!running()) return;
  signal(stopSignal_, stopSignal_ == SIGKILL);
  if (stopSignal_ != SIGKILL) {
    waitForExit(stopGrace_);
    if (!running()) return;
    signal(SIGKILL, true);
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) waitStatus_ = status;
  ended_ = true;
}

}  // namespace vellorin::testing
