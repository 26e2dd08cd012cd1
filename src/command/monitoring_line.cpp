#include "command/monitoring_line.hpp"

namespace vellorin::command {

std::string monitoringLine(ExitStatus status, std::string_view text, std::optional<Clock::duration> elapsed) {
  static constexpr const char* words[] = {"GALERA OK - ", "GALERA WARNING - ", "GALERA CRITICAL - ",
                                          "GALERA UNKNOWN - "};
  std::string line = words[status];
  line += oneLineText(text);
  if (!elapsed) return line;
  // Performance data as plugins give it: value and unit, then empty warning
  // and critical thresholds, and 0 as the least value.
  line += " | time=" + decimalDuration(*elapsed, DurationUnit::seconds, 3) + "s;;;0";
  return line;
}

}  // namespace vellorin::command
