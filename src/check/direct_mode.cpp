#include "check/direct_mode.hpp"

#include <iostream>

#include "check/monitoring_line.hpp"

namespace vellorin::check {

int runDirectMode(const CheckOptions&) {
  std::cerr << "vellorin-check: the direct check is not built yet; use --service\n";
  return exitUnknown;
}

int runFollowMode(const CheckOptions& options) { return runDirectMode(options); }

}  // namespace vellorin::check
