#include "command/report.hpp"

#include <cstdio>
#include <cstring>
#include <iomanip>

#include "command/diagnosis.hpp"

namespace vellorin::command {

// The monitoring line.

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
    const auto byte = static_cast<unsigned char>(c);
    if (c == '|') {
      c = '/';
    } else if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return out;
}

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

// Durations and times.

std::string decimalDuration(Clock::duration duration, DurationUnit unit, int decimals) {
  const double value = unit == DurationUnit::seconds ? std::chrono::duration<double>(duration).count()
                                                     : std::chrono::duration<double, std::milli>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string localTimeText(std::time_t moment) {
  std::tm local{};
  char text[32] = "?";
  if (localtime_r(&moment, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The summaries.

std::string shownValue(const std::optional<std::string>& value) { return value ? *value : "absent"; }

std::string valuesText(const NodeStateReading& state) {
  return shownValue(state.clusterStatus()) + ", " + shownValue(state.localState()) + ", " + shownValue(state.ready());
}

std::string drainedText(const DrainFileLook& drain) {
  return "drained (since " + localTimeText(drain.since.tv_sec) + ")";
}

std::string donorText(const DonorRecord& donor) {
  const DonorStanding verdict = donor.standing();
  if (verdict == DonorStanding::keptIn) return "donor kept in: " + shownValue(donor.reading.sstMethod()) + ", not desynced by hand";
  std::string text = "donor not kept in: " + std::string(describe(verdict));
  if (verdict == DonorStanding::blockingMethod || verdict == DonorStanding::unknownMethod)
    text += " (" + shownValue(donor.reading.sstMethod()) + ")";
  return text;
}

std::string transferText(const TransferLook& look) {
  const std::string quiet = std::to_string(look.sinceLastWrite.count()) + " s";
  switch (look.state) {
    case TransferLook::State::none:
      return "none in progress";
    case TransferLook::State::inProgress:
      return look.sign == TransferLook::Sign::receiverLock ? "in progress (rsync's receiver holds its lock)"
                                                           : "in progress (last written " + quiet + " ago)";
    case TransferLook::State::leftBehind:
      return look.sign == TransferLook::Sign::endLongRecorded
                 ? "none in progress: a transfer's marker, its end recorded long ago and never finished"
                 : "none in progress: a transfer's marker, and nothing written for " + quiet;
    case TransferLook::State::unreadable:
      return std::string("the data directory cannot be looked at (") + std::strerror(look.error) + ")";
  }
  return "?";
}

std::string aliveText(const CheckRecord& record) {
  if (record.transfer && record.transfer->state == TransferLook::State::inProgress)
    return "alive: a state transfer into the data directory is in progress";
  return "alive: the server answered";
}

std::string answerText(NodeVerdict verdict) {
  const CheckResult result = resultOf(verdict);
  std::string body(result.body);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return std::to_string(result.status) + " " + body;
}

std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings) {
  if (record.inService() || findings.empty()) {
    if (record.purpose == Purpose::live) return aliveText(record);
    std::string text = valuesText(record.state);
    if (record.donor) text += "; " + donorText(*record.donor);
    // Not a drain, and so no warning; but whoever reads this line must not
    // take the drain for working.
    if (record.drain && record.drain->state == DrainFileLook::State::unreadable)
      text += std::string("; the drain file cannot be looked at (") + std::strerror(record.drain->error) + ")";
    return text;
  }
  std::string text = findings.front().summary;
  for (std::size_t index = 1; index < findings.size(); ++index) text += ", " + findings[index].summary;
  return text;
}

// The text report.

namespace {

std::string origin(bool given, const char* variable) {
  return given ? std::string("from ") + variable : std::string("default; ") + variable;
}

}  // namespace

void writeTextReport(std::ostream& out, const CheckRecord& record, const std::vector<Finding>& findings,
                     const EnvironmentSettings& taken) {
  const ConnectionSettings& settings = taken.settings;
  const ExitStatus status = exitStatusOf(record);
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
    switch (record.drain->state) {
      case DrainFileLook::State::present:
        out << "yes, " << drainedText(*record.drain);
        break;
      case DrainFileLook::State::absent:
        out << "no: no drain file";
        break;
      case DrainFileLook::State::unreadable:
        out << "no: the drain file cannot be looked at (" << std::strerror(record.drain->error) << ")";
        break;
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

// The JSON report.

namespace {

std::string milliseconds(Clock::duration duration) { return decimalDuration(duration, DurationUnit::milliseconds, 3); }

std::string jsonValue(const std::optional<std::string>& value) { return value ? jsonString(*value) : "null"; }

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string unknownAnswer(bool json, std::string_view text) {
  if (json) return "{\"status\":null,\"healthy\":false,\"summary\":" + jsonString(text) + "}";
  return monitoringLine(exitUnknown, text, std::nullopt);
}

std::string jsonReport(const CheckRecord& record, const std::vector<Finding>& findings,
                       const ConnectionSettings& settings, const std::string& time) {
  std::string out = "{";
  if (!time.empty()) out += "\"time\":" + jsonString(time) + ",";
  // No status when nothing was judged, as in the other UNKNOWN objects.
  out += "\"status\":" + (record.settingsRefusal ? std::string("null") : std::to_string(resultOf(record.verdict).status));
  out += ",\"healthy\":" + std::string(record.inService() ? "true" : "false");
  out += ",\"summary\":" + jsonString(summaryText(record, findings));
  out += ",\"ms\":" + milliseconds(record.elapsed);
  out += ",\"path\":" + jsonString(pathOf(record.purpose));
  out += ",\"socket\":" + jsonString(settings.socketPath) + ",\"user\":" + jsonString(settings.user);
  out += ",\"steps\":[";
  for (std::size_t index = 0; index < record.steps.size(); ++index) {
    const StepRecord& step = record.steps[index];
    if (index > 0) out += ",";
    out += "{\"step\":" + jsonString(stepName(step.step)) + ",\"ok\":" + (step.succeeded ? "true" : "false") +
           ",\"at_ms\":" + milliseconds(step.startedAt) + ",\"ms\":" + milliseconds(step.took);
    if (!step.serverVersion.empty()) out += ",\"server_version\":" + jsonString(step.serverVersion);
    if (step.errorCode != 0)
      out += ",\"error\":" + std::to_string(step.errorCode) + ",\"message\":" + jsonString(step.errorText);
    out += "}";
  }
  out += "],\"values\":{\"wsrep_cluster_status\":" + jsonValue(record.state.clusterStatus()) +
         ",\"wsrep_local_state_comment\":" + jsonValue(record.state.localState()) +
         ",\"wsrep_ready\":" + jsonValue(record.state.ready());
  if (record.queueLimit) out += ",\"wsrep_local_recv_queue\":" + jsonValue(record.state.recvQueue());
  out += "}";
  if (record.switches) {
    out += ",\"switches\":{\"wsrep_reject_queries\":" + jsonValue(record.switches->reading.rejectQueries()) +
           ",\"read_only\":" + jsonValue(record.switches->reading.readOnly()) + "}";
  }
  if (record.transfer) out += ",\"transfer\":" + jsonString(transferText(*record.transfer));
  if (record.donor) {
    out += ",\"donor\":{\"kept_in\":" + std::string(record.donor->standing() == DonorStanding::keptIn ? "true" : "false") +
           ",\"why\":" + jsonString(describe(record.donor->standing())) +
           ",\"wsrep_sst_method\":" + jsonValue(record.donor->reading.sstMethod()) +
           ",\"wsrep_sst_donor_rejects_queries\":" + jsonValue(record.donor->reading.rejectsQueries()) +
           ",\"wsrep_desync\":" + jsonValue(record.donor->reading.desync()) +
           ",\"wsrep_desync_count\":" + jsonValue(record.donor->reading.desyncCount()) + "}";
  }
  if (record.drain) {
    const bool drained = record.drain->state == DrainFileLook::State::present;
    out += ",\"drain\":{\"file\":" + jsonString(settings.drainFile) + ",\"drained\":" + (drained ? "true" : "false");
    if (drained) out += ",\"since\":" + std::to_string(record.drain->since.tv_sec);
    if (record.drain->state == DrainFileLook::State::unreadable)
      out += ",\"error\":" + jsonString(std::strerror(record.drain->error));
    out += "}";
  }
  out += ",\"reasons\":[";
  for (std::size_t index = 0; index < findings.size(); ++index) {
    if (index > 0) out += ",";
    out += "{\"summary\":" + jsonString(findings[index].summary) + ",\"reason\":" + jsonString(findings[index].reason) +
           ",\"remedy\":" + jsonString(findings[index].remedy) + "}";
  }
  return out + "]}";
}

}  // namespace vellorin::command
