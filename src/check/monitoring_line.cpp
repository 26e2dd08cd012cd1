#include "check/monitoring_line.hpp"

#include <cstdio>

namespace vellorin::check {

std::string secondsText(std::chrono::steady_clock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1e6);
  return text;
}

ExitStatus exitStatusOf(NodeVerdict verdict) {
  switch (verdict) {
    case NodeVerdict::inService:
      return exitOk;
    case NodeVerdict::drained:
      return exitWarning;
    case NodeVerdict::outOfService:
      break;
  }
  return exitCritical;
}

std::string monitoringLine(ExitStatus status, std::string_view text, std::chrono::steady_clock::duration elapsed) {
  static constexpr const char* words[] = {"GALERA OK - ", "GALERA WARNING - ", "GALERA CRITICAL - ",
                                          "GALERA UNKNOWN - "};
  std::string line = words[status];
  line += text;
  line += " | time=" + secondsText(elapsed) + "s";
  return line;
}

}  // namespace vellorin::check
