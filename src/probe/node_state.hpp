#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin {

// The exact text of the status query, sent as one COM_QUERY.
inline constexpr std::string_view nodeStateQuery =
    "\nSHOW GLOBAL STATUS\n"
    "WHERE Variable_name IN ('wsrep_cluster_status','wsrep_local_state_comment','wsrep_ready');\n";

// The same with the receive queue, when an operator limits it: one statement still.
inline constexpr std::string_view nodeStateWithQueueQuery =
    "\nSHOW GLOBAL STATUS\n"
    "WHERE Variable_name IN "
    "('wsrep_cluster_status','wsrep_local_state_comment','wsrep_ready','wsrep_local_recv_queue');\n";

// Which of the three values keep a node out, each on its own; none for a
// node that may take traffic.
struct NodeStateFaults {
  // No wsrep row at all (a server without Galera), or Disconnected without a
  // local state (wsrep off): the other three say nothing more then.
  bool noWsrep = false;
  bool notPrimary = false;
  bool notSynced = false;
  bool notReady = false;
  bool any() const { return noWsrep || notPrimary || notSynced || notReady; }
};

// How the receive queue (write sets received, not yet applied) stands
// against the operator's limit.
enum class QueueStanding {
  within,      // at or below the limit
  above,       // more write sets wait than the limit allows: too far behind
  unreadable,  // no row, or not a count
};

// Collects the status rows of one query and gives the verdict. Names and
// values are compared byte for byte; a later row for a name replaces an
// earlier one; other names are ignored.
class NodeStateReading {
 public:
  void record(std::string_view name, std::string_view value);
  // Primary, Synced, ON: the node may take traffic.
  bool healthy() const { return !faults().any(); }
  NodeStateFaults faults() const;
  // Primary, Donor/Desynced, ON: a donor or a node desynced on purpose, which
  // only the donor's own variables can tell apart.
  bool desyncedInPrimary() const;
  // Primary and Donor/Desynced, Joining or Joined, whatever wsrep_ready
  // says: out of the pool on purpose or on its way back, not broken.
  bool passingThrough() const;
  // The receive queue against `limit`; a queue that cannot be read keeps the node out.
  QueueStanding queueStanding(std::uint64_t limit) const;

  // The values as the server sent them; empty when no row named one.
  const std::optional<std::string>& clusterStatus() const { return clusterStatus_; }
  const std::optional<std::string>& localState() const { return localState_; }
  const std::optional<std::string>& ready() const { return ready_; }
  const std::optional<std::string>& recvQueue() const { return recvQueue_; }
  friend bool operator==(const NodeStateReading&, const NodeStateReading&) = default;

 private:
  // A slot no row filled stays empty, which no accepted value equals.
  std::optional<std::string> clusterStatus_;
  std::optional<std::string> localState_;
  std::optional<std::string> ready_;
  std::optional<std::string> recvQueue_;  // asked for only with a limit
};

// The status statement a check sends: the receive queue in it only when an
// operator limits the queue.
constexpr std::string_view nodeStateQueryFor(std::optional<std::uint64_t> maxRecvQueue) {
  return maxRecvQueue ? nodeStateWithQueueQuery : nodeStateQuery;
}

// What a desynced node's variables are read by, only when an operator keeps
// donors in and the node shows Donor/Desynced: name and value rows, as the
// status query gives, readable by an account without privileges.
inline constexpr std::string_view donorStateQuery =
    "\nSELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES\n"
    "WHERE VARIABLE_NAME IN ('WSREP_SST_METHOD','WSREP_SST_DONOR_REJECTS_QUERIES','WSREP_DESYNC')\n"
    "UNION ALL\n"
    "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS\n"
    "WHERE VARIABLE_NAME IN ('WSREP_DESYNC_COUNT');\n";

// Why a desynced node is kept in the pool or not, first reason first.
enum class DonorStanding {
  keptIn,           // a donor of a transfer that leaves it writable
  desyncedByHand,   // wsrep_desync is ON
  desyncedTwice,    // wsrep_desync_count above 1: something besides the transfer desynced it
  rejectsQueries,   // wsrep_sst_donor_rejects_queries is ON
  blockingMethod,   // rsync, rsync_wan, mysqldump: the donor holds a global read lock
  unknownMethod,    // a method not known to leave the donor writable
  unreadable,       // a variable was missing or not what the server gives
};

// Collects the rows of the donor query and says whether the node may serve
// while it is a donor. Anything not established keeps it out.
class DonorReading {
 public:
  void record(std::string_view name, std::string_view value);
  DonorStanding standing() const;

  const std::optional<std::string>& sstMethod() const { return sstMethod_; }
  const std::optional<std::string>& rejectsQueries() const { return rejectsQueries_; }
  const std::optional<std::string>& desync() const { return desync_; }
  const std::optional<std::string>& desyncCount() const { return desyncCount_; }

 private:
  std::optional<std::string> sstMethod_;
  std::optional<std::string> rejectsQueries_;
  std::optional<std::string> desync_;
  std::optional<std::string> desyncCount_;
};

// A short text for each standing: "kept in", "desynced by hand (wsrep_desync ON)".
std::string_view describe(DonorStanding standing);

// The two switches with which the server's own operator refuses clients,
// read only when the answer depends on them (VELLORIN_OUT_WHEN_REJECTING,
// or the /write path): name and value rows, readable without privileges.
inline constexpr std::string_view serverSwitchesQuery =
    "\nSHOW GLOBAL VARIABLES\n"
    "WHERE Variable_name IN ('wsrep_reject_queries','read_only');\n";

// What the server's switches make of a node that could otherwise serve.
enum class SwitchesStanding {
  serves,
  rejectsQueries,  // wsrep_reject_queries ALL or ALL_KILL: statements on tables fail
  readOnly,        // read_only is not OFF: writes fail (for /write)
  unreadable,      // a variable that matters was missing
};

// Collects the rows of the switches query.
class ServerSwitchesReading {
 public:
  void record(std::string_view name, std::string_view value);
  // Rejecting queries is judged when `rejectingMatters`; read-only when
  // `readOnlyMatters`. Anything else than NONE and OFF refuses clients.
  SwitchesStanding standing(bool rejectingMatters, bool readOnlyMatters) const;

  const std::optional<std::string>& rejectQueries() const { return rejectQueries_; }
  const std::optional<std::string>& readOnly() const { return readOnly_; }

 private:
  std::optional<std::string> rejectQueries_;
  std::optional<std::string> readOnly_;
};

// A short text for each standing: "the server rejects queries (wsrep_reject_queries ALL)".
std::string describe(SwitchesStanding standing, const ServerSwitchesReading& reading);

}  // namespace vellorin
