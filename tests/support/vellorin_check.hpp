// vellorin-check, the real binary, run as the operators run it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "child_process.hpp"
#include "shell.hpp"

namespace vellorin::testing {

struct CheckCommandOutcome {
  int status;          // exit status
  std::string output;  // standard output
  std::string errors;  // standard error
  std::string firstLine() const { return output.substr(0, output.find('\n')); }
};

// Runs the binary with only the given environment (MYSQL_* and nothing
// else of ours), `arguments` as shell words, and `prefix` before it (e.g.
// "setpriv ... " to run it as another user, with `binary` a copy that user
// can reach).
CheckCommandOutcome runVellorinCheck(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix,
                                    const std::string& binary);
// The same with the build tree's binary.
CheckCommandOutcome runVellorinCheck(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments = "", const std::string& prefix = "");

// A root-owned copy of the binary in a directory every user can enter, as
// an installed one is: the build tree may lie where others cannot (a
// checkout under /root). Removed with this object.
class CheckBinaryCopy {
 public:
  CheckBinaryCopy();
  ~CheckBinaryCopy();
  CheckBinaryCopy(const CheckBinaryCopy&) = delete;
  CheckBinaryCopy& operator=(const CheckBinaryCopy&) = delete;
  std::string path() const { return dir_ + "/vellorin-check"; }

 private:
  std::string dir_;
};

// `vellorin-check --follow ...` in the background with only the given
// environment, its standard output and error in a file of its own. Stopped
// (SIGTERM) and its file removed on every way out of the test; one left
// behind by a killed test run ends within two minutes.
class FollowingCheck {
 public:
  FollowingCheck(const std::map<std::string, std::string>& environment, const std::string& arguments);
  ~FollowingCheck();
  FollowingCheck(const FollowingCheck&) = delete;
  FollowingCheck& operator=(const FollowingCheck&) = delete;
  void stop() { check_.stop(); }
  // Waits until its output holds `lines` lines, or a minute passes; returns the output.
  std::string waitForLines(std::size_t lines) const;

 private:
  std::string output_;
  ChildProcess check_;
};

}  // namespace vellorin::testing
