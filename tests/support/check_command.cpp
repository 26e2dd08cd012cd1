#include "check_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vellorin::testing {

CheckCommandOutcome runCheckCommand(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix) {
  const std::string errorsPath =
      (std::filesystem::temp_directory_path() / ("vellorin-check-errors-" + std::to_string(getpid()))).string();
  std::string command = prefix + "env -i";
  for (const auto& [name, value] : environment) command += " " + shellQuoted(name + "=" + value);
  command += " " + shellQuoted(VELLORIN_CHECK_BINARY) + " " + arguments + " 2>" + shellQuoted(errorsPath);
  const ShellOutcome outcome = runShell(command);
  std::ifstream errorsFile(errorsPath);
  std::stringstream errors;
  errors << errorsFile.rdbuf();
  std::filesystem::remove(errorsPath);
  return {outcome.status, outcome.output, errors.str()};
}

}  // namespace vellorin::testing
