#include "check/monitoring_line.hpp"

#include <cstdio>

namespace vellorin::check {

std::string secondsText(std::chrono::steady_clock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1e6);
  return text;
}

std::string monitoringLine(bool healthy, std::string_view text, std::chrono::steady_clock::duration elapsed) {
  std::string line = healthy ? "GALERA OK - " : "GALERA CRITICAL - ";
  line += text;
  line += " | time=" + secondsText(elapsed) + "s";
  return line;
}

}  // namespace vellorin::check
