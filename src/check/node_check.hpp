#pragma once

#include "check/check_record.hpp"

namespace vellorin::check {

// Initialises the database library as the service does; once.
void prepareDatabaseLibrary();

// Runs the service's own check once on a loop of its own and records it.
CheckRecord checkNode(const ConnectionSettings& settings);

}  // namespace vellorin::check
