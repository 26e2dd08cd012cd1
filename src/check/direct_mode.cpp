/*
 * Runs a single check of the node, prints it as JSON or text and returns its exit status; settings
 * that cannot be used end the run before the check.
 */
#include "check/direct_mode.hpp"

#include <iostream>

#include "check/diagnosis.hpp"
#include "check/json_report.hpp"
#include "check/monitoring_line.hpp"
#include "check/node_check.hpp"
#include "check/text_report.hpp"
#include "probe/settings.hpp"

namespace vellorin::check {

int runDirectMode(const CheckOptions& options) {
  prepareDatabaseLibrary();
  const auto taken = settingsOrUnknown(options.json);
  if (!taken) return exitUnknown;
  // Refers into taken, which must live as long as settings is used.
  const ConnectionSettings& settings = taken->settings;
  const CheckRecord record = checkNode(settings);
  const auto findings = diagnose(record, settings);
  if (options.json) {
    std::cout << jsonReport(record, findings, settings) << '\n';
  } else {
    writeTextReport(std::cout, record, findings, *taken);
  }
  std::cout.flush();
  return exitStatusOf(record);
}

}  // namespace vellorin::check
