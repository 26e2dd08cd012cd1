/*
 * Builds one check's result as a JSON object on one line, by appending to a string; the caller
 * adds the line break. Free text goes through jsonString, so quotes and control characters in it
 * cannot break the object or the line. The donor and drain parts appear only if the record has
 * them, while steps, values and reasons are present even when empty.
 */
#include "check/json_report.hpp"

#include <cstdio>
#include <cstring>

#include "check/summary.hpp"

namespace vellorin::check {

namespace {

// Goes through nanoseconds to keep the fraction: 1234567 ns gives "1.235". The decimal point
// follows the C locale, so the program must not switch to a numeric locale with a comma.
std::string milliseconds(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) / 1e6);
  return text;
}

// A missing value becomes a bare null, distinct from the quoted text "null".
std::string jsonValue(const std::optional<std::string>& value) { return value ? jsonString(*value) : "null"; }

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and be
    // escaped as a control character.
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
  out += "\"status\":" + std::to_string(resultOf(record.verdict).status);
  out += ",\"healthy\":" + std::string(record.inService() ? "true" : "false");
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
    // A step that failed without an error code shows "ok" as false and no error.
    if (step.errorCode != 0)
      out += ",\"error\":" + std::to_string(step.errorCode) + ",\"message\":" + jsonString(step.errorText);
    out += "}";
  }
  out += "],\"values\":{\"wsrep_cluster_status\":" + jsonValue(record.state.clusterStatus()) +
         ",\"wsrep_local_state_comment\":" + jsonValue(record.state.localState()) +
         ",\"wsrep_ready\":" + jsonValue(record.state.ready()) + "}";
  if (record.donor) {
    // verdict() answers unreadable when the variables were not read, so kept_in is false then.
    out += ",\"donor\":{\"kept_in\":" + std::string(record.donor->verdict() == DonorVerdict::keptIn ? "true" : "false") +
           ",\"why\":" + jsonString(describe(record.donor->verdict())) +
           ",\"wsrep_sst_method\":" + jsonValue(record.donor->reading.sstMethod()) +
           ",\"wsrep_sst_donor_rejects_queries\":" + jsonValue(record.donor->reading.rejectsQueries()) +
           ",\"wsrep_desync\":" + jsonValue(record.donor->reading.desync()) +
           ",\"wsrep_desync_count\":" + jsonValue(record.donor->reading.desyncCount()) + "}";
  }
  if (record.drain) {
    // Only a file that is present counts as drained and gets a time; an unreadable one is shown as
    // not drained, with its error.
    const bool drained = record.drain->state == DrainFileLook::State::present;
    out += ",\"drain\":{\"file\":" + jsonString(settings.drainFile) + ",\"drained\":" + (drained ? "true" : "false");
    if (drained) out += ",\"since\":" + std::to_string(record.drain->since.tv_sec);
    if (record.drain->state == DrainFileLook::State::unreadable)
      out += ",\"error\":" + jsonString(std::strerror(record.drain->error));
    out += "}";
  }
  out += ",\"reasons\":[";
  // Keeps the order of diagnose; a node in service gives an empty array.
  for (std::size_t index = 0; index < findings.size(); ++index) {
    if (index > 0) out += ",";
    out += "{\"summary\":" + jsonString(findings[index].summary) + ",\"reason\":" + jsonString(findings[index].reason) +
           ",\"remedy\":" + jsonString(findings[index].remedy) + "}";
  }
  return out + "]}";
}

}  // namespace vellorin::check
