#include "command/modes.hpp"

#include <ctime>
#include <iostream>
#include <thread>

#include "command/diagnosis.hpp"
#include "command/json_report.hpp"
#include "command/monitoring_line.hpp"
#include "command/node_check.hpp"
#include "command/service_client.hpp"
#include "command/text_report.hpp"
#include "command/wording.hpp"
#include "exit/exit_status.hpp"
#include "probe/settings.hpp"

namespace vellorin::command {

std::string unjudgedAnswer(bool json, std::string_view text) {
  return json ? unjudgedJson(text) : monitoringLine(exitUnknown, text, std::nullopt);
}

namespace {

// The service's settings from the environment, as the service reads them;
// a value the service would refuse prints the UNKNOWN line (or JSON object)
// that says why, and gives nothing.
std::optional<EnvironmentSettings> settingsOrUnknown(bool json) {
  Outcome<EnvironmentSettings> fromEnvironment = settingsFromEnvironment();
  if (fromEnvironment) return *std::move(fromEnvironment);
  std::cout << unjudgedAnswer(json, fromEnvironment.failure().text) << std::endl;
  return std::nullopt;
}

}  // namespace

int runDirectMode(const CheckOptions& options) {
  prepareDatabaseLibrary();
  const auto taken = settingsOrUnknown(options.json);
  if (!taken) return exitUnknown;
  const ConnectionSettings& settings = taken->settings;
  const CheckRecord record = checkNode(settings, answeredPurpose(purposeOfTarget(options.path), settings));
  const auto findings = diagnose(record, settings);
  if (options.json) {
    std::cout << jsonReport(record, findings, settings) << '\n';
  } else {
    writeTextReport(std::cout, record, findings, *taken);
  }
  std::cout.flush();
  return exitStatusOf(standingOf(record));
}

namespace {

std::string wallClock() { return localTimeText(std::time(nullptr)); }

// What a line is printed for: the verdict, the three values and the reason.
struct Observed {
  NodeVerdict verdict;
  NodeStateReading state;
  std::string summary;
  friend bool operator==(const Observed&, const Observed&) = default;
};

}  // namespace

int runFollowMode(const CheckOptions& options) {
  prepareDatabaseLibrary();
  const auto taken = settingsOrUnknown(options.json);
  if (!taken) return exitUnknown;
  const ConnectionSettings& settings = taken->settings;
  const Purpose purpose = answeredPurpose(purposeOfTarget(options.path), settings);
  std::optional<Observed> last;
  for (;;) {
    const auto started = Clock::now();
    const CheckRecord record = checkNode(settings, purpose);
    const auto findings = diagnose(record, settings);
    Observed now{record.verdict, record.state, summaryText(record, findings)};
    if (now != last) {
      if (options.json) {
        std::cout << jsonReport(record, findings, settings, wallClock()) << '\n';
      } else {
        std::string line =
            wallClock() + "  " + std::to_string(resultOf(record.verdict).status) + "  " + valuesText(record.state);
        if (!record.inService() || record.donor) line += "  (" + now.summary + ")";
        // One line per change, whatever the server's values or the reason hold.
        std::cout << oneLineText(line) << '\n';
      }
      std::cout.flush();
      // Its reader is gone (SIGPIPE is ignored): nobody to follow for.
      if (!std::cout) return exitUnknown;
      last = std::move(now);
    }
    std::this_thread::sleep_until(started + options.followInterval);
  }
}

int runServiceMode(const CheckOptions& options) {
  const ServiceUrl& url = options.serviceUrl;
  const ServiceAnswer answer = askService(url);
  // Its own, not a direct check's: a direct check may see more than the answer tells.
  const ExitStatus status = exitStatusOfAnswer(answer.status);
  const std::string text =
      answer.status ? "vellorin at " + url.written + " answered " + std::to_string(*answer.status)
                    : "no answer from vellorin at " + url.written + ": " + answer.status.failure().text;
  std::cout << monitoringLine(status, text, answer.elapsed) << '\n';
  return options.healthcheckStatuses ? healthcheckExitStatus(status) : status;
}

}  // namespace vellorin::command
