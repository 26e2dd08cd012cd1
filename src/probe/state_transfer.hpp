#pragma once

#include <chrono>
#include <string>

#include "outcome/outcome.hpp"

namespace vellorin {

// What a joiner's data directory shows of a state transfer (SST) into it.
// While one runs, the joiner's server has no socket yet, and only its data
// directory tells a transfer from a server that is gone; a transfer that
// died may leave its marker behind for ever, so the marker alone is not
// enough.
struct TransferLook {
  enum class State {
    none,        // no transfer's marker
    inProgress,  // a marker, and a transfer still at work
    leftBehind,  // a marker, and nothing at work for too long: a transfer that died
  };
  // What told a transfer at work, or the last sign of one.
  enum class Sign {
    none,
    receiverLock,     // rsync's receiving daemon holds its lock: it runs
    recentWrite,      // something in the directory was written lately
    endLongRecorded,  // rsync's sender recorded the end long ago, and the transfer never finished
  };
  State state = State::none;
  Sign sign = Sign::none;
  std::chrono::seconds sinceLastWrite{0};  // for recentWrite, and for leftBehind without an end recorded
};

// Looks at `dataDir` as its own user can (read-only access is enough; the
// transfer's processes need not be visible): the transfer's marker
// (sst_in_progress); then the lock rsync's receiving daemon holds on its pid
// file for as long as it runs; else how lately anything in the directory (or
// in mariabackup's .sst) was written, since every transfer method, and a
// joiner that waits for a donor, writes there at least every half minute.
// Fails (code: errno) when the data directory cannot be looked at.
Outcome<TransferLook> lookForStateTransfer(const std::string& dataDir);

}  // namespace vellorin
