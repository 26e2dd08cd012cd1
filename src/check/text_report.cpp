#include "check/text_report.hpp"

#include <cstdlib>
#include <iomanip>

#include "check/monitoring_line.hpp"
#include "check/socket_inspection.hpp"
#include "check/summary.hpp"

namespace vellorin::check {

namespace {

std::string origin(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string("from ") + variable : std::string("default; ") + variable;
}

}  // namespace

void writeTextReport(std::ostream& out, const CheckRecord& record, const std::vector<Finding>& findings,
                     const ConnectionSettings& settings) {
  out << monitoringLine(record.healthy, summaryText(record, findings), record.elapsed) << '\n';
  out << "socket  " << settings.socketPath << " (" << origin("MYSQL_SOCKET") << ")\n";
  out << "user    " << settings.user << " (" << origin("MYSQL_USER") << "), password "
      << (settings.password.empty() ? "none" : "set") << ", running as " << currentUser() << '\n';
  out << "steps\n";
  for (const StepRecord& step : record.steps) {
    out << "  " << std::left << std::setw(15) << stepLabel(step.step) << std::right << std::setw(10)
        << millisecondsText(step.took) << "  ";
    if (step.succeeded) {
      out << "ok";
      if (!step.serverVersion.empty() && step.step == CheckStep::firstConnect)
        out << ", server " << step.serverVersion;
    } else if (step.errorCode != 0) {
      out << "FAILED: " << step.errorText << " (" << step.errorCode << ")";
    } else {
      out << "FAILED";
    }
    out << '\n';
  }
  if (record.columnCount) {
    out << "values\n";
    const auto line = [&](const char* name, const std::optional<std::string>& value) {
      out << "  " << std::left << std::setw(27) << name << std::right << shownValue(value) << '\n';
    };
    line("wsrep_cluster_status", record.values.clusterStatus);
    line("wsrep_local_state_comment", record.values.localState);
    line("wsrep_ready", record.values.ready);
  }
  out << "verdict " << (record.healthy ? "200 OK: the node may take traffic" : "503 FAIL: out of the pool") << '\n';
  for (const Finding& finding : findings) {
    out << "reason  " << finding.reason << '\n';
    if (!finding.remedy.empty()) out << "remedy  " << finding.remedy << '\n';
  }
}

}  // namespace vellorin::check
