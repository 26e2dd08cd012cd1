#include <ctime>
#include <iostream>
#include <thread>

#include "check/diagnosis.hpp"
#include "check/direct_mode.hpp"
#include "check/json_report.hpp"
#include "check/node_check.hpp"
#include "check/summary.hpp"
#include "service/settings.hpp"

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

// What a line is printed for: the verdict and the three values.
struct Observed {
  bool healthy;
  NodeValues values;
  friend bool operator==(const Observed&, const Observed&) = default;
};

}  // namespace

int runFollowMode(const CheckOptions& options) {
  prepareDatabaseLibrary();
  const ConnectionSettings settings = settingsFromEnvironment();
  std::optional<Observed> last;
  for (;;) {
    const auto started = Clock::now();
    const CheckRecord record = checkNode(settings);
    const Observed now{record.healthy, record.values};
    if (now != last) {
      const auto findings = diagnose(record, settings);
      if (options.json) {
        std::cout << jsonReport(record, findings, settings, wallClock()) << '\n';
      } else {
        std::cout << wallClock() << "  " << (record.healthy ? "200" : "503") << "  "
                  << shownValue(record.values.clusterStatus) << ", " << shownValue(record.values.localState) << ", "
                  << shownValue(record.values.ready);
        if (!record.healthy) std::cout << "  (" << summaryText(record, findings) << ")";
        std::cout << '\n';
      }
      std::cout.flush();
      last = now;
    }
    std::this_thread::sleep_until(started + options.followInterval);
  }
}

}  // namespace vellorin::check
