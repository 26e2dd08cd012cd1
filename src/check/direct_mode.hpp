#pragma once

#include "check/arguments.hpp"

namespace vellorin::check {

// One check of the node, reported step by step; 0 when the service would
// answer 200, 2 when it would answer 503.
int runDirectMode(const CheckOptions& options);

// Checks at the interval and prints a line whenever the verdict or a value
// changes, until interrupted.
int runFollowMode(const CheckOptions& options);

}  // namespace vellorin::check
