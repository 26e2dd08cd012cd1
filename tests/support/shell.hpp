// Commands run through the shell, for the tests that drive other programs
// (the cluster tool, systemd-analyze, man, useradd), and files read whole.
#pragma once

#include <string>

namespace vellorin::testing {

struct ShellOutcome {
  int status;          // the exit status, or -1 when a signal ended it
  std::string output;  // standard output
};

// Runs a command through the shell and returns how it ended.
ShellOutcome runShell(const std::string& command);
// Runs a command through the shell; returns its standard output, throws when it fails.
std::string runCommand(const std::string& command);
// Quotes a word for the shell.
std::string shellQuoted(const std::string& word);
// A whole file's text; throws when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace vellorin::testing
