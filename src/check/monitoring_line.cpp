/*
 * Turns a node's verdict and a text into the exit status and the first line that monitoring
 * plugins give. monitoringLine uses the status to pick its opening words, passes the text through
 * oneLineText and appends the time from secondsText when it has one. The functions keep no state
 * and can be called in any order.
 */
#include "check/monitoring_line.hpp"

#include <cstdio>

namespace vellorin::check {

// Cuts to whole microseconds, then lets printf round: 4600 microseconds are 0.0046 s and give
// "0.005".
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

std::string oneLineText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and pass for control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '|') {
      c = '/';
    } else if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return out;
}

std::string monitoringLine(ExitStatus status, std::string_view text,
                           std::optional<std::chrono::steady_clock::duration> elapsed) {
  static constexpr const char* words[] = {"GALERA OK - ", "GALERA WARNING - ", "GALERA CRITICAL - ",
                                          "GALERA UNKNOWN - "};
  std::string line = words[status];
  line += oneLineText(text);
  if (!elapsed) return line;
  // Performance data as plugins give it: value and unit, then empty warning
  // and critical thresholds, and 0 as the least value.
  line += " | time=" + secondsText(*elapsed) + "s;;;0";
  return line;
}

}  // namespace vellorin::check
