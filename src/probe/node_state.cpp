#include "probe/node_state.hpp"

namespace vellorin {

static_assert(nodeStateQuery.size() == 111);

void NodeStateReading::record(std::string_view name, std::string_view value) {
  std::string* slot = nullptr;
  if (name == "wsrep_cluster_status") {
    slot = &clusterStatus_;
  } else if (name == "wsrep_local_state_comment") {
    slot = &localState_;
  } else if (name == "wsrep_ready") {
    slot = &ready_;
  } else {
    return;
  }
  slot->assign(value);
}

bool NodeStateReading::healthy() const {
  return clusterStatus_ == "Primary" && localState_ == "Synced" && ready_ == "ON";
}

}  // namespace vellorin
