#include "command/wording.hpp"

#include <cstring>

#include "command/formatting.hpp"

namespace vellorin::command {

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

std::string transferText(const Outcome<TransferLook>& seen) {
  if (!seen) return seen.failure().text;
  const TransferLook& look = *seen;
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
  }
  return "?";
}

std::string aliveText(const CheckRecord& record) {
  if (record.transfer && *record.transfer && (*record.transfer)->state == TransferLook::State::inProgress)
    return "alive: a state transfer into the data directory is in progress";
  return "alive: the server answered";
}

std::string answerText(NodeVerdict verdict) {
  const CheckResult result = resultOf(verdict);
  std::string body(result.body);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return std::to_string(result.status) + " " + body;
}

}  // namespace vellorin::command
