// The wire witness's lines (see wire_witness.cpp): what the database server
// said to one node's service that gave it a reason to answer 503.
#pragma once

#include <string>
#include <vector>

#include "soak_clock.hpp"

namespace vellorin::soak {

enum class WireReason {
  stateLeftOut,       // the status rows lacked wsrep_local_state_comment (the server's known omission)
  unhealthyRows,      // the status rows said something other than Primary/Synced/ON
  tooManyConnections, // the login was refused with 1040
  otherError,         // another ERR packet
  socketMissing,      // connect: no such file
  connectFailed,      // connect: refused, or the server's queue full
  connectionLost,     // the server closed or broke the connection
  serverSilent,       // the service gave up waiting for the server (its 1-second limit)
};
const char* wireReasonName(WireReason reason);
inline constexpr int wireReasonCount = 8;

struct WireEvent {
  Nanos at;
  int pid;
  WireReason reason;
  std::string line;  // as written, for the report
};

// Every event in the file, in time order; an absent file has none.
std::vector<WireEvent> readWireEvents(const std::string& path);

}  // namespace vellorin::soak
