// Whether a node could take a write, moment by moment: one session of its
// own writes through that node alone, one insert at a time with a short
// pause between, whatever state the node says it is in, and keeps each
// write's span and whether it succeeded. It is the truth for a donor kept
// in the pool: a 200 says the node may take writes then.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak_clock.hpp"

namespace vellorin::soak {

struct WriteRecord {
  Window window;  // from sending the insert (or connecting for it) to its answer
  bool ok = false;
  std::string error;  // the client's error text when it failed
};

// A write took longer than this: the node did not take it promptly. Writes
// through a mariabackup donor took 140 to 200 ms by hand on a quiet
// machine, and up to 1.61 s in the soak with a build beside it; one through
// an rsync donor waited 2.3 to 3 s for the transfer's global read lock.
inline constexpr Nanos promptWrite = seconds(2);
// The first write to find after an answer must have begun this soon after
// it, or the witness says nothing of that moment (it writes every 100 ms).
inline constexpr Nanos witnessGap = seconds(1);

// True when the write in flight at `answer`'s start, or else the first one
// begun after it (and no later than witnessGap after its end), succeeded
// within promptWrite of the later of its own start and the answer's start.
// `writes` are one node's, in the order they were made.
bool writeTookPromptly(const std::vector<WriteRecord>& writes, Window answer);
// The write writeTookPromptly judges `answer` by, or nullptr when none began in time.
const WriteRecord* witnessOf(const std::vector<WriteRecord>& writes, Window answer);

class WriteWitness {
 public:
  // The table soak.ticks must exist.
  WriteWitness(int node, std::string socket);
  ~WriteWitness();
  WriteWitness(const WriteWitness&) = delete;
  WriteWitness& operator=(const WriteWitness&) = delete;

  int node() const { return node_; }
  std::vector<WriteRecord> writes() const;

 private:
  void run();

  const int node_;
  const std::string socket_;
  mutable std::mutex mutex_;
  std::vector<WriteRecord> writes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vellorin::soak
