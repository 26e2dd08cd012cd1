#include <ctime>
#include <iostream>
#include <thread>

#include "check/diagnosis.hpp"
#include "check/direct_mode.hpp"
#include "check/json_report.hpp"
#include "check/monitoring_line.hpp"
#include "check/node_check.hpp"
#include "check/summary.hpp"
#include "probe/settings.hpp"

namespace vellorin::check {

namespace {

std::string wallClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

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
  std::optional<Observed> last;
  for (;;) {
    const auto started = Clock::now();
    const CheckRecord record = checkNode(settings);
    const auto findings = diagnose(record, settings);
    Observed now{record.verdict, record.state, summaryText(record, findings)};
    if (now != last) {
      if (options.json) {
        std::cout << jsonReport(record, findings, settings, wallClock()) << '\n';
      } else {
        std::string line = wallClock() + "  " + std::to_string(resultOf(record.verdict).status) + "  " +
                           shownValue(record.state.clusterStatus()) + ", " + shownValue(record.state.localState()) +
                           ", " + shownValue(record.state.ready());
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

}  // namespace vellorin::check
