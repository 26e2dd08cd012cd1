#pragma once

#include <string>
#include <string_view>

#include "command/arguments.hpp"

namespace vellorin::command {

// One check of the node, reported step by step (or as one JSON object).
int runDirectMode(const CheckOptions& options);

// Checks at the interval and prints a line whenever the verdict, a value or
// the reason changes, until interrupted.
int runFollowMode(const CheckOptions& options);

// --service and --healthcheck: asks a running vellorin and goes by its answer.
int runServiceMode(const CheckOptions& options);

// The UNKNOWN answer when no check ran (a setting refused, the timeout),
// without its line feed: the monitoring line, or with `json` the object.
std::string unjudgedAnswer(bool json, std::string_view text);

}  // namespace vellorin::command
