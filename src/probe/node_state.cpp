#include "probe/node_state.hpp"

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
                             {"wsrep_ready", &ready_}});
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

void DonorReading::record(std::string_view name, std::string_view value) {
  recordNamed(name, value, {{"WSREP_SST_METHOD", &sstMethod_},
                             {"WSREP_SST_DONOR_REJECTS_QUERIES", &rejectsQueries_},
                             {"WSREP_DESYNC", &desync_},
                             {"WSREP_DESYNC_COUNT", &desyncCount_}});
}

DonorVerdict DonorReading::verdict() const {
  if (!sstMethod_ || !rejectsQueries_ || !desync_ || !desyncCount_) return DonorVerdict::unreadable;
  if (*desync_ == "ON") return DonorVerdict::desyncedByHand;
  if (*desync_ != "OFF") return DonorVerdict::unreadable;
  // A donor alone counts one desync, its transfer's; a second (a hand desync
  // during the transfer, or an rsync-configured donor's pause near the end
  // of a mariabackup transfer) means something else holds it too.
  if (*desyncCount_ != "1") return *desyncCount_ == "0" ? DonorVerdict::unreadable : DonorVerdict::desyncedTwice;
  if (*rejectsQueries_ != "OFF") return *rejectsQueries_ == "ON" ? DonorVerdict::rejectsQueries : DonorVerdict::unreadable;
  // Only a transfer that copies the files while the donor runs on leaves it
  // writable; the others hold a global read lock until they end.
  if (*sstMethod_ == "mariabackup") return DonorVerdict::keptIn;
  if (*sstMethod_ == "rsync" || *sstMethod_ == "rsync_wan" || *sstMethod_ == "mysqldump")
    return DonorVerdict::blockingMethod;
  return DonorVerdict::unknownMethod;
}

std::string_view describe(DonorVerdict verdict) {
  switch (verdict) {
    case DonorVerdict::keptIn:
      return "kept in";
    case DonorVerdict::desyncedByHand:
      return "desynced by hand (wsrep_desync ON)";
    case DonorVerdict::desyncedTwice:
      return "desynced for more than its transfer (wsrep_desync_count above 1)";
    case DonorVerdict::rejectsQueries:
      return "the donor rejects queries (wsrep_sst_donor_rejects_queries ON)";
    case DonorVerdict::blockingMethod:
      return "the transfer method blocks the donor";
    case DonorVerdict::unknownMethod:
      return "the transfer method is not known to leave the donor writable";
    case DonorVerdict::unreadable:
      return "the donor's variables could not be read";
  }
  return "?";
}

}  // namespace vellorin
