// A process the tests start, and the one way it ends: destroyed (and so on
// every way out of a constructor that throws after starting it), it gets
// its stop signal, is killed if it outlasts the grace after that, and is
// waited for, so that nothing it holds (a port, a socket, a file) outlives it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::testing {

struct ChildLaunch {
  // The program (a path, or a name looked up on PATH) and its arguments.
  // Empty: no program, the child ends with status 0 once `prepare` returns.
  std::vector<std::string> command{};
  // Its whole environment, NAME=value each; none: this process's.
  std::optional<std::vector<std::string>> environment{};
  // A file, made anew, for its standard output and error (standard error
  // alone with `errorOnly`); empty: this process's.
  std::string outputPath{};
  bool errorOnly = false;
  // A process group of its own, killed whole (SIGKILL) when it is stopped:
  // helpers it starts end with it.
  bool ownGroup = false;
  // Sent to the child alone when it is stopped; if it has not ended within
  // the grace after, it is killed.
  int stopSignal = SIGKILL;
  std::chrono::milliseconds stopGrace{30000};
  // Runs in the child before the program. The tests have threads, so it may
  // make system calls and nothing else (no allocation); false ends the
  // child with status 126.
  std::function<bool()> prepare{};
};

class ChildProcess {
 public:
  ChildProcess() = default;  // none
  // Throws std::runtime_error when the output file or the fork fails; a
  // program that cannot be run ends with status 127.
  explicit ChildProcess(const ChildLaunch& launch);
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // Sends the stop signals to `process` instead, which the child ends with
  // (its own child, as under `unshare --fork --kill-child`), so that what
  // that process holds is gone once the child has been waited for.
  void stopThrough(pid_t process) { stopTarget_ = process; }
  bool running();  // reaps it once it has ended
  // Its exit status (128 + the signal that killed it), once it has ended.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  std::optional<int> exitStatus() const;
  std::optional<int> waitStatus() const { return waitStatus_; }  // as waitpid() tells
  void stop();  // as on destruction; nothing once it has ended

 private:
  void signal(int number, bool wholeGroup) const;

  pid_t pid_ = -1;
  pid_t stopTarget_ = -1;
  bool ownGroup_ = false;
  int stopSignal_ = SIGKILL;
  std::chrono::milliseconds stopGrace_{0};
  bool ended_ = false;
  std::optional<int> waitStatus_;
};

}  // namespace vellorin::testing
