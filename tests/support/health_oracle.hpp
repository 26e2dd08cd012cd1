// The health rule as the tests hold the service to it, written apart from
// src/: an oracle that asked the code under test would prove nothing. It
// needs neither the test framework nor the tests' library, so that the
// soak's wire witness (a module preloaded into the service) judges by it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellorin::testing {

// What a node's three status variables say of it.
enum class NodeHealth {
  healthy,            // Primary, Synced, ON: the node takes traffic
  desyncedInPrimary,  // Primary, Donor/Desynced, ON: out, unless its service keeps in a donor that stays writable
  unhealthy,          // all three said, and neither of the above
  stateLeftOut,       // wsrep_local_state_comment alone not said: the server's known omission
  incomplete,         // another of the three not said
};

// The values byte for byte as the server sent them; nullopt where no row named one.
constexpr NodeHealth healthOf(std::optional<std::string_view> clusterStatus, std::optional<std::string_view> localState,
                              std::optional<std::string_view> ready) {
  if (clusterStatus && ready && !localState) return NodeHealth::stateLeftOut;
  if (!clusterStatus || !localState || !ready) return NodeHealth::incomplete;
  if (*clusterStatus != "Primary" || *ready != "ON") return NodeHealth::unhealthy;
  if (*localState == "Synced") return NodeHealth::healthy;
  return *localState == "Donor/Desynced" ? NodeHealth::desyncedInPrimary : NodeHealth::unhealthy;
}

// The rows of one status answer, taken as the service must take them: a
// later row for a name replaces an earlier one, other names count for
// nothing, and a NULL or a row that is not a name and a value anywhere
// leaves the whole answer unhealthy.
class StatusRows {
 public:
  // nullopt: SQL NULL, kept as the text NULL for showing.
  void take(std::optional<std::string_view> name, std::optional<std::string_view> value) {
    if (!name || !value) unreadable_ = true;
    if (!name) return;
    const std::string said = value ? std::string(*value) : "NULL";
    if (*name == "wsrep_cluster_status") clusterStatus_ = said;
    if (*name == "wsrep_local_state_comment") localState_ = said;
    if (*name == "wsrep_ready") ready_ = said;
  }
  void takeOddRow() { unreadable_ = true; }  // more or fewer fields than a name and a value

  NodeHealth health() const {
    return unreadable_ ? NodeHealth::unhealthy : healthOf(clusterStatus_, localState_, ready_);
  }
  const std::optional<std::string>& clusterStatus() const { return clusterStatus_; }
  const std::optional<std::string>& localState() const { return localState_; }
  const std::optional<std::string>& ready() const { return ready_; }

 private:
  std::optional<std::string> clusterStatus_, localState_, ready_;
  bool unreadable_ = false;
};

}  // namespace vellorin::testing
