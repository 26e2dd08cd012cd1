/*
 * Records a check's steps while they run, with their start, duration and error, and gives the
 * steps their names for the reports. stepStarted appends a record and stepEnded completes the last
 * one, so the two must be called in pairs and must not be nested.
 */
#include "check/check_record.hpp"

namespace vellorin::check {

void RecordingObserver::stepStarted(CheckStep step) {
  // One clock reading serves both the offset from the check's start and, later, the duration.
  stepStart_ = Clock::now();
  StepRecord started;
  started.step = step;
  started.startedAt = stepStart_ - start_;
  record_.steps.push_back(std::move(started));
}

void RecordingObserver::stepEnded(CheckStep, MYSQL* mysql, bool succeeded) {
  // The step argument is ignored and the last record taken, which must exist: back() on an empty
  // vector is undefined.
  StepRecord& step = record_.steps.back();
  step.took = Clock::now() - stepStart_;
  step.succeeded = succeeded;
  // Without a handle there is no error to ask for, so the code stays 0; diagnose reads that on a
  // failed first connect as no connection prepared.
  if (mysql == nullptr) return;
  if (!succeeded) {
    step.errorCode = mysql_errno(mysql);
    step.errorText = mysql_error(mysql);
  }
  const bool login = step.step == CheckStep::firstConnect || step.step == CheckStep::secondConnect;
  if (const char* version = mysql_get_server_info(mysql); login && version != nullptr) step.serverVersion = version;
}

void RecordingObserver::rowRead(MYSQL_ROW row, const unsigned long* lengths) {
  if (row[0] == nullptr || row[1] == nullptr) {
    record_.nullInRow = true;
    return;
  }
  const std::string_view name(row[0], lengths[0]);
  std::string value(row[1], lengths[1]);
  // The same names and the same rule as the verdict: a later row replaces an earlier one.
  if (name == "wsrep_cluster_status") {
    record_.values.clusterStatus = std::move(value);
  } else if (name == "wsrep_local_state_comment") {
    record_.values.localState = std::move(value);
  } else if (name == "wsrep_ready") {
    record_.values.ready = std::move(value);
  }
}

void RecordingObserver::donorJudged(const DonorReading& reading, bool read) {
  record_.donor = DonorRecord{read, read ? reading.verdict() : DonorVerdict::unreadable, reading.sstMethod(),
                              reading.rejectsQueries(), reading.desync(), reading.desyncCount()};
}

namespace {

// Each step's short name (JSON, reasons) and its label in the report.
struct StepNames {
  const char* name;
  const char* label;
};

StepNames namesOf(CheckStep step) {
  switch (step) {
    case CheckStep::firstConnect:
    case CheckStep::secondConnect:
      return {"connect", "connect+login"};
    case CheckStep::ping:
      return {"ping", "ping"};
    case CheckStep::query:
      return {"query", "status query"};
    case CheckStep::rows:
      return {"rows", "status rows"};
    case CheckStep::donorQuery:
      return {"donor query", "donor query"};
    case CheckStep::donorRows:
      return {"donor rows", "donor rows"};
  }
  // Reached only by a value outside the enumerators; with no default above, compilers can warn
  // about an enumerator without a case.
  return {"?", "?"};
}

}  // namespace

const char* stepName(CheckStep step) { return namesOf(step).name; }

const char* stepLabel(CheckStep step) { return namesOf(step).label; }

}  // namespace vellorin::check
