#include "check/direct_mode.hpp"

#include <iostream>

#include "check/diagnosis.hpp"
#include "check/json_report.hpp"
#include "check/monitoring_line.hpp"
#include "check/node_check.hpp"
#include "check/text_report.hpp"
#include "service/settings.hpp"

namespace vellorin::check {

int runDirectMode(const CheckOptions& options) {
  prepareDatabaseLibrary();
  const auto fromEnvironment = settingsFromEnvironment();
  if (const auto* refusal = std::get_if<std::string>(&fromEnvironment)) {
    std::cout << monitoringLine(exitUnknown, *refusal, {}) << '\n';
    return exitUnknown;
  }
  const ConnectionSettings& settings = std::get<ConnectionSettings>(fromEnvironment);
  const CheckRecord record = checkNode(settings);
  const auto findings = diagnose(record, settings);
  if (options.json) {
    std::cout << jsonReport(record, findings, settings) << '\n';
  } else {
    writeTextReport(std::cout, record, findings, settings);
  }
  std::cout.flush();
  return exitStatusOf(record.verdict);
}

}  // namespace vellorin::check
