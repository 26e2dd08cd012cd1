#include "command/node_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "probe/connection_options.hpp"
#include "probe/settings.hpp"

namespace vellorin::command {

void RecordingObserver::stepStarted(CheckStep step) {
  stepStart_ = Clock::now();
  StepRecord started;
  started.step = step;
  started.startedAt = stepStart_ - start_;
  record_.steps.push_back(std::move(started));
}

void RecordingObserver::stepEnded(CheckStep, MYSQL* mysql, const Outcome<>& outcome) {
  StepRecord& step = record_.steps.back();
  step.took = Clock::now() - stepStart_;
  step.succeeded = outcome.succeeded();
  if (mysql == nullptr) return;
  if (!outcome) {
    step.errorCode = static_cast<unsigned int>(outcome.failure().code);
    step.errorText = outcome.failure().text;
  }
  const bool login = step.step == CheckStep::firstConnect || step.step == CheckStep::secondConnect;
  if (const char* version = mysql_get_server_info(mysql); login && version != nullptr) step.serverVersion = version;
}

void RecordingObserver::statusRead(const NodeStateReading& state, const RowsShape& shape) {
  record_.state = state;
  record_.statusShape = shape;
}

std::optional<SwitchesStanding> CheckRecord::switchesStanding() const {
  if (!switches) return std::nullopt;
  if (!switches->read) return SwitchesStanding::unreadable;
  return switches->reading.standing(switchesMatter.rejecting, switchesMatter.readOnly);
}

bool CheckRecord::everyStepWentThrough() const {
  if (settingsRefusal || !exception.empty() || !statusShape || !statusShape->readable()) return false;
  return std::all_of(steps.begin(), steps.end(), [](const StepRecord& step) { return step.succeeded; });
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
    case CheckStep::switchesQuery:
      return {"switches query", "switches query"};
    case CheckStep::switchesRows:
      return {"switches rows", "switches rows"};
  }
  return {"?", "?"};
}

}  // namespace

const char* stepName(CheckStep step) { return namesOf(step).name; }

const char* stepLabel(CheckStep step) { return namesOf(step).label; }

void prepareDatabaseLibrary() { initialiseDatabaseLibrary(); }

CheckRecord checkNode(const ConnectionSettings& settings, Purpose purpose) {
  CheckRecord record;
  record.purpose = purpose;
  record.queueLimit = settings.maxRecvQueue;
  record.switchesMatter = check_steps::switchesThatMatter(settings, purpose);
  // The service refuses to start on such a library: nothing would answer 200.
  if (const Outcome<> usable = connectionOptionsUsable(); !usable) {
    record.settingsRefusal = usable.failure().text;
    return record;
  }
  const auto start = Clock::now();
  boost::asio::io_context loop{1};
  RecordingObserver observer(record);
  boost::asio::co_spawn(loop, runGaleraCheck(settings, purpose, observer), [&](std::exception_ptr failure, NodeVerdict verdict) {
    record.verdict = failure ? NodeVerdict::outOfService : verdict;
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      record.exception = error.what();
    } catch (...) {
      record.exception = "an unknown exception";
    }
  });
  loop.run();
  record.elapsed = Clock::now() - start;
  return record;
}

}  // namespace vellorin::command
