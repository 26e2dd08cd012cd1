// A real keepalived, run in the foreground as the tests' child process with
// a given configuration, its pid files and log in a directory of its own.
#pragma once

#include <string>

#include "child_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin::testing {

class KeepalivedProcess {
 public:
  // Writes `configuration` to a fresh directory and starts keepalived on it.
  explicit KeepalivedProcess(const std::string& configuration);
  // Stops keepalived (SIGTERM, which ends its children too) and removes the directory.
  ~KeepalivedProcess() = default;
  KeepalivedProcess(const KeepalivedProcess&) = delete;
  KeepalivedProcess& operator=(const KeepalivedProcess&) = delete;

  std::string log() const;  // what keepalived wrote so far

 private:
  TemporaryDirectory dir_{"/tmp/vellorin-keepalived-XXXXXX"};
  ChildProcess keepalived_;
};

}  // namespace vellorin::testing
