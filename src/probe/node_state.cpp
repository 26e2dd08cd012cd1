#include "probe/node_state.hpp"

namespace vellorin {

static_assert(nodeStateQuery.size() == 111);

void NodeStateReading::record(std::string_view name, std::string_view value) {
  std::optional<std::string>* slot = nullptr;
  if (name == "wsrep_cluster_status") {
    slot = &clusterStatus_;
  } else if (name == "wsrep_local_state_comment") {
    slot = &localState_;
  } else if (name == "wsrep_ready") {
    slot = &ready_;
  } else {
    return;
  }
  slot->emplace(value);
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
  std::optional<std::string>* slot = nullptr;
  if (name == "WSREP_SST_METHOD") {
    slot = &sstMethod_;
  } else if (name == "WSREP_SST_DONOR_REJECTS_QUERIES") {
    slot = &rejectsQueries_;
  } else if (name == "WSREP_DESYNC") {
    slot = &desync_;
  } else if (name == "WSREP_DESYNC_COUNT") {
    slot = &desyncCount_;
  } else {
    return;
  }
  slot->emplace(value);
}

DonorVerdict DonorReading::verdict() const {
  if (!sstMethod_ || !rejectsQueries_ || !desync_ || !desyncCount_) return DonorVerdict::unreadable;
  if (*desync_ == "ON") return DonorVerdict::desyncedByHand;
  if (*desync_ != "OFF") return DonorVerdict::unreadable;
  // A donor alone counts one desync, its transfer's; a second (a hand desync
  // or a backup stage beside the transfer) means it is held on purpose.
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
      return "desynced for more than a transfer (a read lock or a backup stage)";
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
