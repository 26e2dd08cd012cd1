#pragma once

#include <optional>
#include <string>

#include "command/node_check.hpp"

namespace vellorin::command {

// How the command words what a check read, in the reports and the reasons.

// A value as shown: itself, or "absent" when no row named it.
std::string shownValue(const std::optional<std::string>& value);

// The three values as the first line shows them: "Primary, Synced, ON".
std::string valuesText(const NodeStateReading& state);

// "drained (since 2026-12-16 05:10:03)": the drain file's time, local.
std::string drainedText(const DrainFileLook& drain);

// "donor kept in: mariabackup, not desynced by hand", or why not.
std::string donorText(const DonorRecord& donor);

// What a liveness check saw of a state transfer: "in progress", "none in progress".
std::string transferText(const Outcome<TransferLook>& look);

// A liveness check's text for a live server: "alive: the server answered".
std::string aliveText(const CheckRecord& record);

// What the service answers for the verdict: "200 OK", "404 DRAIN", "503 FAIL".
std::string answerText(NodeVerdict verdict);

}  // namespace vellorin::command
