#include "check_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellorin::testing {

CheckCommandOutcome runCheckCommand(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix,
                                    const std::string& binary) {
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
  command += shellQuoted(binary);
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

CheckCommandOutcome runCheckCommand(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix) {
  return runCheckCommand(environment, arguments, prefix, VELLORIN_CHECK_BINARY);
}

CheckBinaryCopy::CheckBinaryCopy() {
  std::string pattern = "/run/vellorin-check-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::error_code failed;
  std::filesystem::copy_file(VELLORIN_CHECK_BINARY, path(), failed);
  if (failed || chmod(dir_.c_str(), 0755) != 0 || chmod(path().c_str(), 0755) != 0) {
    std::filesystem::remove_all(dir_, failed);
    throw std::runtime_error("cannot let other users run a copy of " + std::string(VELLORIN_CHECK_BINARY));
  }
}

CheckBinaryCopy::~CheckBinaryCopy() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vellorin::testing
