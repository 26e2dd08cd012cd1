#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/formatting.hpp"
#include "probe/check_steps.hpp"
#include "probe/galera_check.hpp"
#include "probe/settings.hpp"

namespace vellorin::command {

struct StepRecord {
  CheckStep step;
  Clock::duration startedAt{};  // since the check began
  Clock::duration took{};
  bool succeeded = false;
  unsigned int errorCode = 0;  // Connector/C's, the server's or errno (a refused wait); 0 for none
  std::string errorText;
  std::string serverVersion;  // after a login, as the greeting gave it
};

// A donor's variables, as the check read them.
struct DonorRecord {
  bool read = false;  // the query and its rows succeeded
  DonorReading reading;
  // What kept the donor in or out; unread variables keep it out, as in the check.
  DonorStanding standing() const { return read ? reading.standing() : DonorStanding::unreadable; }
};

// The server's switches, as the check read them.
struct SwitchesRecord {
  bool read = false;  // the query and its rows succeeded
  ServerSwitchesReading reading;
};

// Everything one check did and saw.
struct CheckRecord {
  // What the check was asked, with what the settings made of it.
  Purpose purpose = Purpose::ready;
  std::optional<std::uint64_t> queueLimit;  // VELLORIN_MAX_RECV_QUEUE
  check_steps::SwitchesThatMatter switchesMatter;
  std::vector<StepRecord> steps;
  NodeStateReading state;                // the status rows as the verdict read them
  std::optional<RowsShape> statusShape;  // when the status query gave a result set
  std::string exception;  // what escaped the check, if anything
  std::optional<std::string> settingsRefusal;  // the library refused an option: no check ran
  NodeVerdict verdict = NodeVerdict::outOfService;  // the probe's own
  std::optional<DonorRecord> donor;       // when a donor's variables were asked for
  std::optional<SwitchesRecord> switches;  // when the server's switches were asked for
  std::optional<Outcome<DrainFileLook>> drain;    // when the drain file was looked at
  std::optional<Outcome<TransferLook>> transfer;  // when a liveness check looked at the data directory

  bool inService() const { return verdict == NodeVerdict::inService; }
  std::optional<QueueStanding> queue;  // when the receive queue was judged against the limit
  // What the switches make of the node; unread switches keep it out, as in the check.
  std::optional<SwitchesStanding> switchesStanding() const;
  // Every step went through and the status rows were whole: the verdict rests on the values.
  bool everyStepWentThrough() const;
  Clock::duration elapsed{};
};

// Records each step with its time, error and the server's version, and
// what the check read.
class RecordingObserver {
 public:
  explicit RecordingObserver(CheckRecord& record) : record_(record), start_(Clock::now()) {}

  void stepStarted(CheckStep step);
  void stepEnded(CheckStep step, MYSQL* mysql, const Outcome<>& outcome);
  void statusRead(const NodeStateReading& state, const RowsShape& shape);
  void donorJudged(const DonorReading& reading, bool read) { record_.donor = DonorRecord{read, reading}; }
  void queueJudged(QueueStanding verdict) { record_.queue = verdict; }
  void switchesJudged(const ServerSwitchesReading& reading, bool read) { record_.switches = SwitchesRecord{read, reading}; }
  void drainLooked(const Outcome<DrainFileLook>& look) { record_.drain = look; }
  void transferLooked(const Outcome<TransferLook>& look) { record_.transfer = look; }

 private:
  CheckRecord& record_;
  Clock::time_point start_;
  Clock::time_point stepStart_{};
};
static_assert(CheckObserver<RecordingObserver>);

// "connect", "ping", "query", "rows", "switches query": for JSON and reasons.
const char* stepName(CheckStep step);
// "connect+login", "ping", "status query", "status rows": for the report.
const char* stepLabel(CheckStep step);


// Initialises the database library as the service does; once.
void prepareDatabaseLibrary();

// Runs the service's own check once, for `purpose`, on a loop of its own and records it.
CheckRecord checkNode(const ConnectionSettings& settings, Purpose purpose);

}  // namespace vellorin::command
