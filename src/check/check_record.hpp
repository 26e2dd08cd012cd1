#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "probe/check_steps.hpp"

namespace vellorin::check {

using Clock = std::chrono::steady_clock;

struct StepRecord {
  CheckStep step;
  Clock::duration startedAt{};  // since the check began
  Clock::duration took{};
  bool succeeded = false;
  unsigned int errorCode = 0;  // Connector/C's or the server's, 0 for none
  std::string errorText;
  std::string serverVersion;  // after a login, as the greeting gave it
};

// The three values as the server sent them; absent when no row named one.
struct NodeValues {
  std::optional<std::string> clusterStatus;
  std::optional<std::string> localState;
  std::optional<std::string> ready;
  friend bool operator==(const NodeValues&, const NodeValues&) = default;
};

// A donor's variables, as the check read them, and what they meant.
struct DonorRecord {
  bool read = false;  // the query and its rows succeeded
  DonorVerdict verdict = DonorVerdict::unreadable;
  std::optional<std::string> sstMethod;
  std::optional<std::string> rejectsQueries;
  std::optional<std::string> desync;
  std::optional<std::string> desyncCount;
};

// Everything one check did and saw.
struct CheckRecord {
  std::vector<StepRecord> steps;
  NodeValues values;
  std::optional<unsigned int> columnCount;
  bool nullInRow = false;
  std::string exception;  // what escaped the check, if anything
  std::optional<std::string> settingsRefusal;  // the library refused an option: no check ran
  NodeVerdict verdict = NodeVerdict::outOfService;  // the probe's own
  std::optional<DonorRecord> donor;       // when a donor's variables were asked for
  std::optional<DrainFileLook> drain;     // when the drain file was looked at

  bool inService() const { return verdict == NodeVerdict::inService; }
  Clock::duration elapsed{};
};

// Records each step with its time, error and the server's version, and the
// status rows as they came.
class RecordingObserver {
 public:
  explicit RecordingObserver(CheckRecord& record) : record_(record), start_(Clock::now()) {}

  void stepStarted(CheckStep step);
  void stepEnded(CheckStep step, MYSQL* mysql, bool succeeded);
  void rowRead(MYSQL_ROW row, const unsigned long* lengths);
  void resultShape(unsigned int columns) { record_.columnCount = columns; }
  void donorJudged(const DonorReading& reading, bool read);
  void drainLooked(const DrainFileLook& look) { record_.drain = look; }

 private:
  CheckRecord& record_;
  Clock::time_point start_;
  Clock::time_point stepStart_{};
};

// "connect", "ping", "query", "rows": for JSON and reasons.
const char* stepName(CheckStep step);
// "connect+login", "ping", "status query", "status rows": for the report.
const char* stepLabel(CheckStep step);

}  // namespace vellorin::check
