#pragma once

#include <optional>

#include "check/check_record.hpp"

namespace vellorin::check {

// Initialises the database library as the service does; once.
void prepareDatabaseLibrary();

// The service's settings from the environment, as the service reads them;
// a value the service would refuse prints the UNKNOWN line (or JSON object)
// that says why, and gives nothing.
std::optional<EnvironmentSettings> settingsOrUnknown(bool json);

// Runs the service's own check once on a loop of its own and records it.
CheckRecord checkNode(const ConnectionSettings& settings);

}  // namespace vellorin::check
