#pragma once

#include "check/arguments.hpp"

namespace vellorin::check {

// --service: asks a running vellorin; 0 on 200, 2 on anything else or no
// answer (--healthcheck: 1, as Docker's HEALTHCHECK wants).
int runServiceMode(const CheckOptions& options);

}  // namespace vellorin::check
