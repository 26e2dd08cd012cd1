#include "check_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vellorin::testing {

CheckCommandOutcome runCheckCommand(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix) {
  std::string errorsPath = std::filesystem::temp_directory_path() / "vellorin-check-errors-";
  errorsPath += std::to_string(getpid());
  // Appended piece by piece: g++ 12 at -O3 warns falsely on "literal" + std::string&&.
  std::string command = prefix;
  command += "env -i";
  for (const auto& [name, value] : environment) {
    std::string assignment = name;
    assignment += '=';
    assignment += value;
    command += ' ';
    command += shellQuoted(assignment);
  }
  command += ' ';
  command += shellQuoted(VELLORIN_CHECK_BINARY);
  command += ' ';
  command += arguments;
  command += " 2>";
  command += shellQuoted(errorsPath);
  const ShellOutcome outcome = runShell(command);
  std::ifstream errorsFile(errorsPath);
  std::stringstream errors;
  errors << errorsFile.rdbuf();
  std::filesystem::remove(errorsPath);
  return {outcome.status, outcome.output, errors.str()};
}

}  // namespace vellorin::testing
