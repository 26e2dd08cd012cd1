#include "command/node_modes.hpp"

#include <ctime>
#include <iostream>
#include <thread>

#include "command/diagnosis.hpp"
#include "command/node_check.hpp"
#include "command/report.hpp"
#include "probe/settings.hpp"

namespace vellorin::command {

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
  return exitStatusOf(record);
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

}  // namespace vellorin::command
