#pragma once

#include "check/arguments.hpp"

namespace vellorin::check {

// --service: asks a running vellorin; 0 on 200, 1 on 404 (drained), 2 on
// anything else or no answer (--healthcheck: 1 for all but 200, as Docker's
// HEALTHCHECK wants).
int runServiceMode(const CheckOptions& options);

}  // namespace vellorin::check
