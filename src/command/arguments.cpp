#include "command/arguments.hpp"

#include "exit/exit_status.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vellorin::command {

namespace {

// An optional value follows its option unless it looks like an option itself.
std::optional<std::string_view> optionalValue(int argc, char** argv, int& index) {
  if (index + 1 < argc && argv[index + 1][0] != '-') return std::string_view(argv[++index]);
  return std::nullopt;
}

// Whole or fractional seconds, from 0.1 to one day.
std::optional<std::chrono::milliseconds> parseInterval(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
  if (seconds < 0.1 || seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

Outcome<CommandLine> parseArguments(int argc, char** argv) {
  CheckOptions options;
  options.serviceUrl = *parseServiceUrl(defaultServiceUrl);
  bool service = false;
  bool follow = false;
  bool pathGiven = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") return CommandLine{ShowHelp{}};
    if (argument == "--version" || argument == "-V") return CommandLine{ShowVersion{}};
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--service" || argument == "--healthcheck") {
      if (service) return Failure{"one of --service and --healthcheck, once"};
      service = true;
      options.healthcheckStatuses = argument == "--healthcheck";
      if (const auto text = optionalValue(argc, argv, index)) {
        Outcome<ServiceUrl> url = parseServiceUrl(*text);
        if (!url) return url.failure();
        options.serviceUrl = *std::move(url);
      }
    } else if (argument == "--follow") {
      follow = true;
      if (const auto value = optionalValue(argc, argv, index)) {
        const auto interval = parseInterval(*value);
        if (!interval) return Failure{"not an interval from 0.1 to 86400 seconds: " + std::string(*value)};
        options.followInterval = *interval;
      }
    } else if (argument == "--path") {
      if (pathGiven) return Failure{"one --path"};
      pathGiven = true;
      if (index + 1 == argc) return Failure{"--path needs PATH"};
      options.path = argv[++index];
      if (!options.path.starts_with('/')) return Failure{"not a path beginning with /: " + options.path};
    } else if (argument == "--timeout" || argument == "-t") {
      if (index + 1 == argc) return Failure{std::string(argument) + " needs SECONDS"};
      const std::string_view value = argv[++index];
      options.timeout = parseInterval(value);
      if (!options.timeout) return Failure{"not a timeout from 0.1 to 86400 seconds: " + std::string(value)};
    } else {
      return Failure{"unknown argument: " + std::string(argument)};
    }
  }
  // The service's own answer is for the path in its URL.
  if (service && pathGiven) return Failure{std::string(options.healthcheckStatuses ? "--healthcheck" : "--service") + " takes its path in the URL, not --path"};
  if (service && (follow || options.json)) return Failure{std::string(options.healthcheckStatuses ? "--healthcheck" : "--service") + " takes neither --follow nor --json"};
  // --follow runs until stopped, each check within the service's own
  // limits: a limit on the whole run would only stop it.
  if (follow && options.timeout) return Failure{"--follow takes no --timeout: it runs until stopped"};
  if (service) options.mode = CheckOptions::Mode::service;
  if (follow) options.mode = CheckOptions::Mode::follow;
  return CommandLine{std::move(options)};
}

std::string helpText() {
  std::string text = usageLine;
  text += R"(

Says why this Galera node is in or out of the load balancers' pool, with
vellorin's own check and its settings from the environment (MYSQL_SOCKET,
MYSQL_USER, MYSQL_PASSWORD, VELLORIN_DRAIN_FILE,
VELLORIN_AVAILABLE_WHEN_DONOR, VELLORIN_OUT_WHEN_REJECTING, VELLORIN_PATHS,
VELLORIN_DATADIR, VELLORIN_MAX_RECV_QUEUE), or asks a running vellorin. The
first line is a monitoring plugin's, with the run's time as performance
data:
  GALERA OK - Primary, Synced, ON | time=0.003s;;;0

options:
  --path PATH            answer as the service would answer a request for
                         PATH (default /; with VELLORIN_PATHS=1, /write and
                         /live are answered apart)
  --json                 one JSON object per check, on one line, instead of
                         the report
  --follow [SECONDS]     check every SECONDS (0.1 to 86400, default 2) and
                         print a line with the local time whenever the answer,
                         a value or the reason changes (with --json: one
                         object per change), until stopped
  --service [URL]        ask a running vellorin instead of the database
                         server (plain http, default )";
  text += defaultServiceUrl;
  text += R"(;
                         the exchange is bounded to 5 seconds)
  --healthcheck [URL]    as --service, with the statuses of Docker's
                         HEALTHCHECK: 1, not 2, for anything but 200
  -t, --timeout SECONDS  end the whole run after SECONDS (0.1 to 86400)
                         with "GALERA UNKNOWN - timed out after SECONDS s"
                         and status 3 (with --healthcheck: 1); not with
                         --follow; none by default
  -V, --version          print the version
  -h, --help             print this help

)";
  text += exitStatusHelp();
  text += R"(--follow prints until it is stopped by a signal; it exits 3 on bad usage or
settings, and once it cannot write its output.
)";
  return text;
}

std::string versionText() { return std::string("vellorin-check ") + VELLORIN_VERSION; }

}  // namespace vellorin::command
