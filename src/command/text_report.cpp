#include "command/text_report.hpp"

#include <cstring>
#include <iomanip>

#include "command/formatting.hpp"
#include "command/monitoring_line.hpp"
#include "command/wording.hpp"

namespace vellorin::command {

namespace {

std::string origin(bool given, const char* variable) {
  return given ? std::string("from ") + variable : std::string("default; ") + variable;
}

}  // namespace

void writeTextReport(std::ostream& out, const CheckRecord& record, const std::vector<Finding>& findings,
                     const EnvironmentSettings& taken) {
  const ConnectionSettings& settings = taken.settings;
  const ExitStatus status = exitStatusOf(standingOf(record));
  // UNKNOWN: no check ran, so no time to report.
  out << monitoringLine(status, summaryText(record, findings),
                        status == exitUnknown ? std::nullopt : std::optional(record.elapsed))
      << '\n';
  out << "socket  " << settings.socketPath << " (" << origin(taken.socketGiven, "MYSQL_SOCKET") << ")\n";
  out << "user    " << settings.user << " (" << origin(taken.userGiven, "MYSQL_USER") << "), password "
      << (settings.password.empty() ? "none" : "set") << ", running as " << currentUser() << '\n';
  if (!settings.drainFile.empty()) out << "drain   " << settings.drainFile << " (from VELLORIN_DRAIN_FILE)\n";
  if (settings.availableWhenDonor)
    out << "donors  kept in when their transfer leaves them writable (VELLORIN_AVAILABLE_WHEN_DONOR=1)\n";
  if (settings.outWhenRejecting)
    out << "reject  a node whose server rejects queries is out (VELLORIN_OUT_WHEN_REJECTING=1)\n";
  if (settings.maxRecvQueue)
    out << "queue   out while more than " << *settings.maxRecvQueue
        << " write sets wait to be applied (VELLORIN_MAX_RECV_QUEUE)\n";
  if (settings.answerPerPath) out << "path    " << pathOf(record.purpose) << " (VELLORIN_PATHS=1)\n";
  if (!settings.dataDir.empty()) out << "datadir " << settings.dataDir << " (from VELLORIN_DATADIR)\n";
  out << "steps\n";
  for (const StepRecord& step : record.steps) {
    out << "  " << std::left << std::setw(15) << stepLabel(step.step) << std::right << std::setw(10)
        << decimalDuration(step.took, DurationUnit::milliseconds, 1) + " ms" << "  ";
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
  if (record.statusShape) {
    out << "values\n";
    const auto line = [&](const char* name, const std::optional<std::string>& value) {
      out << "  " << std::left << std::setw(27) << name << std::right << shownValue(value) << '\n';
    };
    line("wsrep_cluster_status", record.state.clusterStatus());
    line("wsrep_local_state_comment", record.state.localState());
    line("wsrep_ready", record.state.ready());
    if (record.queueLimit) line("wsrep_local_recv_queue", record.state.recvQueue());
  }
  if (record.donor) {
    out << "donor\n";
    const auto line = [&](const char* name, const std::optional<std::string>& value) {
      out << "  " << std::left << std::setw(33) << name << std::right << shownValue(value) << '\n';
    };
    const DonorReading& donor = record.donor->reading;
    line("wsrep_sst_method", donor.sstMethod());
    line("wsrep_sst_donor_rejects_queries", donor.rejectsQueries());
    line("wsrep_desync", donor.desync());
    line("wsrep_desync_count", donor.desyncCount());
    out << "  " << donorText(*record.donor) << '\n';
  }
  if (record.switches) {
    out << "switches\n";
    const auto line = [&](const char* name, const std::optional<std::string>& value) {
      out << "  " << std::left << std::setw(27) << name << std::right << shownValue(value) << '\n';
    };
    line("wsrep_reject_queries", record.switches->reading.rejectQueries());
    line("read_only", record.switches->reading.readOnly());
  }
  if (record.transfer) out << "transfer " << transferText(*record.transfer) << '\n';
  if (record.drain) {
    out << "drained ";
    if (!*record.drain) {
      out << "no: " << record.drain->failure().text;
    } else if (drainFileSeen(*record.drain)) {
      out << "yes, " << drainedText(**record.drain);
    } else {
      out << "no: no drain file";
    }
    out << '\n';
  }
  out << "verdict " << answerText(record.verdict) << ": ";
  switch (record.verdict) {
    case NodeVerdict::inService:
      out << (record.purpose == Purpose::live ? "the server is alive" : "the node may take traffic");
      break;
    case NodeVerdict::drained:
      out << "drained: no new sessions, open ones go on";
      break;
    case NodeVerdict::outOfService:
      out << (record.purpose == Purpose::live ? "no server answers and no state transfer shows" : "out of the pool");
      break;
  }
  out << '\n';
  for (const Finding& finding : findings) {
    out << "reason  " << finding.reason << '\n';
    if (!finding.remedy.empty()) out << "remedy  " << finding.remedy << '\n';
  }
}

}  // namespace vellorin::command
