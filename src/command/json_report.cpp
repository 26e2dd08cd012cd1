#include "command/json_report.hpp"

#include <cstdio>
#include <cstring>

#include "command/formatting.hpp"
#include "command/wording.hpp"

namespace vellorin::command {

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

std::string unjudgedJson(std::string_view summary) {
  return "{\"status\":null,\"healthy\":false,\"summary\":" + jsonString(summary) + "}";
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
    const bool drained = drainFileSeen(*record.drain);
    out += ",\"drain\":{\"file\":" + jsonString(settings.drainFile) + ",\"drained\":" + (drained ? "true" : "false");
    if (drained) out += ",\"since\":" + std::to_string((*record.drain)->since.tv_sec);
    if (!*record.drain) out += ",\"error\":" + jsonString(std::strerror(record.drain->failure().code));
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
