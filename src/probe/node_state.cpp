#include "probe/node_state.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace vellorin {

static_assert(nodeStateQuery.size() == 111);

namespace {

using NamedSlot = std::pair<std::string_view, std::optional<std::string>*>;

// Keeps `value` in the slot that `name` names, byte for byte; a later row
// replaces an earlier one, and other names are ignored.
void recordNamed(std::string_view name, std::string_view value, std::initializer_list<NamedSlot> slots) {
  for (const auto& [slotName, slot] : slots) {
    if (name == slotName) {
      slot->emplace(value);
      return;
    }
  }
}

}  // namespace

void NodeStateReading::record(std::string_view name, std::string_view value) {
  recordNamed(name, value, {{"wsrep_cluster_status", &clusterStatus_},
                             {"wsrep_local_state_comment", &localState_},
                             {"wsrep_ready", &ready_},
                             {"wsrep_local_recv_queue", &recvQueue_}});
}

NodeStateFaults NodeStateReading::faults() const {
  NodeStateFaults faults;
  faults.noWsrep = (!clusterStatus_ && !localState_ && !ready_) || (clusterStatus_ == "Disconnected" && !localState_);
  faults.notPrimary = clusterStatus_ != "Primary";
  faults.notSynced = localState_ != "Synced";
  faults.notReady = ready_ != "ON";
  return faults;
}

bool NodeStateReading::desyncedInPrimary() const {
  return clusterStatus_ == "Primary" && localState_ == "Donor/Desynced" && ready_ == "ON";
}

bool NodeStateReading::passingThrough() const {
  return clusterStatus_ == "Primary" &&
         (localState_ == "Donor/Desynced" || localState_ == "Joining" || localState_ == "Joined");
}

QueueStanding NodeStateReading::queueStanding(std::uint64_t limit) const {
  if (!recvQueue_ || recvQueue_->empty()) return QueueStanding::unreadable;
  std::uint64_t queued = 0;
  const char* const end = recvQueue_->data() + recvQueue_->size();
  const auto [stop, error] = std::from_chars(recvQueue_->data(), end, queued);
  if (error != std::errc() || stop != end) return QueueStanding::unreadable;
  return queued > limit ? QueueStanding::above : QueueStanding::within;
}

void DonorReading::record(std::string_view name, std::string_view value) {
  recordNamed(name, value, {{"WSREP_SST_METHOD", &sstMethod_},
                             {"WSREP_SST_DONOR_REJECTS_QUERIES", &rejectsQueries_},
                             {"WSREP_DESYNC", &desync_},
                             {"WSREP_DESYNC_COUNT", &desyncCount_}});
}

DonorStanding DonorReading::standing() const {
  if (!sstMethod_ || !rejectsQueries_ || !desync_ || !desyncCount_) return DonorStanding::unreadable;
  if (*desync_ == "ON") return DonorStanding::desyncedByHand;
  if (*desync_ != "OFF") return DonorStanding::unreadable;
  // A donor alone counts one desync, its transfer's; a second (a hand desync
  // during the transfer, or an rsync-configured donor's pause near the end
  // of a mariabackup transfer) means something else holds it too.
  if (*desyncCount_ != "1") return *desyncCount_ == "0" ? DonorStanding::unreadable : DonorStanding::desyncedTwice;
  if (*rejectsQueries_ != "OFF") return *rejectsQueries_ == "ON" ? DonorStanding::rejectsQueries : DonorStanding::unreadable;
  // Only a transfer that copies the files while the donor runs on leaves it
  // writable; the others hold a global read lock until they end.
  if (*sstMethod_ == "mariabackup") return DonorStanding::keptIn;
  if (*sstMethod_ == "rsync" || *sstMethod_ == "rsync_wan" || *sstMethod_ == "mysqldump")
    return DonorStanding::blockingMethod;
  return DonorStanding::unknownMethod;
}

std::string_view describe(DonorStanding standing) {
  switch (standing) {
    case DonorStanding::keptIn:
      return "kept in";
    case DonorStanding::desyncedByHand:
      return "desynced by hand (wsrep_desync ON)";
    case DonorStanding::desyncedTwice:
      return "desynced for more than its transfer (wsrep_desync_count above 1)";
    case DonorStanding::rejectsQueries:
      return "the donor rejects queries (wsrep_sst_donor_rejects_queries ON)";
    case DonorStanding::blockingMethod:
      return "the transfer method blocks the donor";
    case DonorStanding::unknownMethod:
      return "the transfer method is not known to leave the donor writable";
    case DonorStanding::unreadable:
      return "the donor's variables could not be read";
  }
  return "?";
}

void ServerSwitchesReading::record(std::string_view name, std::string_view value) {
  recordNamed(name, value, {{"wsrep_reject_queries", &rejectQueries_}, {"read_only", &readOnly_}});
}

SwitchesStanding ServerSwitchesReading::standing(bool rejectingMatters, bool readOnlyMatters) const {
  if ((rejectingMatters && !rejectQueries_) || (readOnlyMatters && !readOnly_)) return SwitchesStanding::unreadable;
  if (rejectingMatters && *rejectQueries_ != "NONE") return SwitchesStanding::rejectsQueries;
  if (readOnlyMatters && *readOnly_ != "OFF") return SwitchesStanding::readOnly;
  return SwitchesStanding::serves;
}

std::string describe(SwitchesStanding standing, const ServerSwitchesReading& reading) {
  switch (standing) {
    case SwitchesStanding::serves:
      return "the server takes queries and writes";
    case SwitchesStanding::rejectsQueries:
      return "the server rejects queries (wsrep_reject_queries " + reading.rejectQueries().value_or("?") + ")";
    case SwitchesStanding::readOnly:
      return "the server is read-only (read_only " + reading.readOnly().value_or("?") + ")";
    case SwitchesStanding::unreadable:
      return "the server's wsrep_reject_queries or read_only could not be read";
  }
  return "?";
}

}  // namespace vellorin
