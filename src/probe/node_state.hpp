#pragma once

#include <string>
#include <string_view>

namespace vellorin {

// The exact text of the status query, sent as one COM_QUERY.
inline constexpr std::string_view nodeStateQuery =
    "\nSHOW GLOBAL STATUS\n"
    "WHERE Variable_name IN ('wsrep_cluster_status','wsrep_local_state_comment','wsrep_ready');\n";

// Collects the status rows of one query and gives the verdict. Names and
// values are compared byte for byte; a later row for a name replaces an
// earlier one; other names are ignored.
class NodeStateReading {
 public:
  void record(std::string_view name, std::string_view value);
  bool healthy() const;

 private:
  // A slot no row filled stays empty, which no accepted value equals.
  std::string clusterStatus_;
  std::string localState_;
  std::string ready_;
};

}  // namespace vellorin
