#include "check/json_report.hpp"

#include <cstdio>

#include "check/summary.hpp"

namespace vellorin::check {

namespace {

std::string milliseconds(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) / 1e6);
  return text;
}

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

std::string jsonReport(const CheckRecord& record, const std::vector<Finding>& findings,
                       const ConnectionSettings& settings, const std::string& time) {
  std::string out = "{";
  if (!time.empty()) out += "\"time\":" + jsonString(time) + ",";
  out += "\"status\":" + std::string(record.healthy ? "200" : "503");
  out += ",\"healthy\":" + std::string(record.healthy ? "true" : "false");
  out += ",\"summary\":" + jsonString(summaryText(record, findings));
  out += ",\"ms\":" + milliseconds(record.elapsed);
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
  out += "],\"values\":{\"wsrep_cluster_status\":" + jsonValue(record.values.clusterStatus) +
         ",\"wsrep_local_state_comment\":" + jsonValue(record.values.localState) +
         ",\"wsrep_ready\":" + jsonValue(record.values.ready) + "}";
  out += ",\"reasons\":[";
  for (std::size_t index = 0; index < findings.size(); ++index) {
    if (index > 0) out += ",";
    out += "{\"summary\":" + jsonString(findings[index].summary) + ",\"reason\":" + jsonString(findings[index].reason) +
           ",\"remedy\":" + jsonString(findings[index].remedy) + "}";
  }
  return out + "]}";
}

}  // namespace vellorin::check
