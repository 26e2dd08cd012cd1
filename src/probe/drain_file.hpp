#pragma once

#include <ctime>
#include <string>

#include "outcome/outcome.hpp"

namespace vellorin {

// Whether an operator has asked, by creating a file, that a healthy node
// take no new sessions. Looked at afresh for every check that found the node
// healthy.
struct DrainFileLook {
  enum class State {
    absent,   // no such file: not drained
    present,  // drained
  };
  State state = State::absent;
  std::timespec since{};  // the file's modification time, when present
};

// One stat(2) of `path`; a symbolic link is followed, so a dangling one is
// absent. Any other error fails (code: errno), and the node is not drained
// then, since only a file that is seen asks for a drain.
Outcome<DrainFileLook> lookAtDrainFile(const std::string& path);

// Whether a look found the file.
inline bool drainFileSeen(const Outcome<DrainFileLook>& look) {
  return look && look->state == DrainFileLook::State::present;
}

}  // namespace vellorin
