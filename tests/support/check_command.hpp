// vellorin-check, the real binary, run as the operators run it.
#pragma once

#include <map>
#include <string>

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
// "setpriv ... " to run it as another user).
CheckCommandOutcome runCheckCommand(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments = "", const std::string& prefix = "");

}  // namespace vellorin::testing
