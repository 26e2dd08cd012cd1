#pragma once

#include <ctime>
#include <string>

namespace vellorin {

// Whether an operator has asked, by creating a file, that a healthy node
// take no new sessions. Looked at afresh for every check that found the node
// healthy.
struct DrainFileLook {
  enum class State {
    absent,      // no such file: not drained
    present,     // drained
    unreadable,  // any other error: not drained, since only a file that is seen asks for a drain
  };
  State state = State::absent;
  std::timespec since{};  // the file's modification time, when present
  int error = 0;          // errno, when unreadable
};

// One stat(2) of `path`; a symbolic link is followed, so a dangling one is absent.
DrainFileLook lookAtDrainFile(const std::string& path);

}  // namespace vellorin
