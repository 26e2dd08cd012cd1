#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace vellorin::check {

// What the command line asks for.
struct CheckOptions {
  enum class Mode { direct, service, follow };
  Mode mode = Mode::direct;
  // --healthcheck: the service mode with Docker's HEALTHCHECK statuses (1
  // for a failing check; Docker reserves 2, and an image without a shell
  // cannot map it).
  bool healthcheckStatuses = false;
  bool json = false;
  std::string serviceUrl = "http://127.0.0.1:9200/";
  std::chrono::milliseconds followInterval{2000};
};

struct ShowHelp {};
struct BadUsage {
  std::string reason;
};

std::variant<CheckOptions, ShowHelp, BadUsage> parseArguments(int argc, char** argv);

// The one usage line, for standard error on bad input and for --help.
inline constexpr const char* usageLine =
    "usage: vellorin-check [--json] [--follow [SECONDS]] | vellorin-check --service [URL] | vellorin-check --healthcheck "
    "[URL]";

}  // namespace vellorin::check
