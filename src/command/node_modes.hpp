#pragma once

#include "command/arguments.hpp"

namespace vellorin::command {

// One check of the node, reported step by step (or as one JSON object);
// the exit status is exitStatusOf the record.
int runDirectMode(const CheckOptions& options);

// Checks at the interval and prints a line whenever the verdict or a value
// changes, until interrupted.
int runFollowMode(const CheckOptions& options);

}  // namespace vellorin::command
