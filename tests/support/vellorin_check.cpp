#include "vellorin_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellorin::testing {

namespace {

std::string environmentWords(const std::map<std::string, std::string>& environment) {
  std::string words = "env -i";
  for (const auto& [name, value] : environment) {
    std::string assignment = name;
    assignment += '=';
    assignment += value;
    words += ' ';
    words += shellQuoted(assignment);
  }
  return words;
}

}  // namespace

CheckCommandOutcome runVellorinCheck(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix,
                                    const std::string& binary) {
  std::string errorsPath = std::filesystem::temp_directory_path() / "vellorin-check-errors-";
  errorsPath += std::to_string(getpid());
  // Appended piece by piece: g++ 12 at -O3 warns falsely on "literal" + std::string&&.
  std::string command = prefix;
  command += environmentWords(environment);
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

CheckCommandOutcome runVellorinCheck(const std::map<std::string, std::string>& environment,
                                    const std::string& arguments, const std::string& prefix) {
  return runVellorinCheck(environment, arguments, prefix, VELLORIN_CHECK_BINARY);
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

FollowingCheck::FollowingCheck(const std::map<std::string, std::string>& environment, const std::string& arguments) {
  static int followers = 0;
  output_ = std::filesystem::temp_directory_path() /
            ("vellorin-check-follow-" + std::to_string(getpid()) + "-" + std::to_string(++followers));
  std::string command = "exec ";
  command += environmentWords(environment);
  command += " timeout 120 ";
  command += shellQuoted(VELLORIN_CHECK_BINARY);
  command += ' ';
  command += arguments;
  check_ = ChildProcess({.command = {"/bin/sh", "-c", command}, .outputPath = output_, .stopSignal = SIGTERM});
}

FollowingCheck::~FollowingCheck() {
  stop();
  std::error_code ignored;
  std::filesystem::remove(output_, ignored);
}

std::string FollowingCheck::waitForLines(std::size_t lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() > deadline)
      return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vellorin::testing
