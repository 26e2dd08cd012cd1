// A real keepalived, run in the foreground as the tests' child process with
// a given configuration, its pid files and log in a directory of its own.
#pragma once

#include <sys/types.h>

#include <string>

namespace vellorin::testing {

class KeepalivedProcess {
 public:
  // Writes `configuration` to a fresh directory and starts keepalived on it.
  explicit KeepalivedProcess(const std::string& configuration);
  ~KeepalivedProcess();  // stops keepalived (SIGTERM, which ends its children too) and removes the directory
  KeepalivedProcess(const KeepalivedProcess&) = delete;
  KeepalivedProcess& operator=(const KeepalivedProcess&) = delete;

  std::string log() const;  // what keepalived wrote so far

 private:
  void stop();

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace vellorin::testing
