#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "command/service_client.hpp"
#include "outcome/outcome.hpp"

namespace vellorin::command {

// What the command line asks for.
struct CheckOptions {
  enum class Mode { direct, service, follow };
  Mode mode = Mode::direct;
  // --healthcheck: the service mode with Docker's HEALTHCHECK statuses (1
  // for a failing check; Docker reserves 2, and an image without a shell
  // cannot map it).
  bool healthcheckStatuses = false;
  bool json = false;
  // The service to ask, parsed once with the arguments (the default when
  // none is given).
  ServiceUrl serviceUrl;
  std::chrono::milliseconds followInterval{2000};
  // --path: the path whose answer the check gives, as the service would
  // (it matters with VELLORIN_PATHS).
  std::string path = "/";
  // -t/--timeout: the whole run ends with UNKNOWN past it; none by default.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ShowHelp {};
struct ShowVersion {};
using CommandLine = std::variant<CheckOptions, ShowHelp, ShowVersion>;

// Fails with the reason when the arguments cannot be taken as they stand.
Outcome<CommandLine> parseArguments(int argc, char** argv);

// The one usage line, for standard error on bad input and the first line
// of --help.
inline constexpr const char* usageLine =
    "usage: vellorin-check [--path PATH] [--json] [-t SECONDS] | "
    "vellorin-check --follow [SECONDS] [--path PATH] [--json] | "
    "vellorin-check --service [URL] [-t SECONDS] | vellorin-check --healthcheck [URL] [-t SECONDS] | "
    "vellorin-check -h | -V";

// --help: the usage line, every option and every exit status.
std::string helpText();

// --version: "vellorin-check 0.1.0", the project's version.
std::string versionText();

}  // namespace vellorin::command
