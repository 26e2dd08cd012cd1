#include "check/summary.hpp"

#include <cstdio>

namespace vellorin::check {

std::string shownValue(const std::optional<std::string>& value) { return value ? *value : "absent"; }

std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings) {
  if (record.healthy || findings.empty()) {
    return shownValue(record.values.clusterStatus) + ", " + shownValue(record.values.localState) + ", " +
           shownValue(record.values.ready);
  }
  std::string text = findings.front().summary;
  for (std::size_t index = 1; index < findings.size(); ++index) text += ", " + findings[index].summary;
  return text;
}

std::string millisecondsText(Clock::duration duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

}  // namespace vellorin::check
