#pragma once

#include <string>
#include <string_view>

namespace vellorin {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error.
void logLine(std::string_view message);

// Writes "[mysql] YYYY/MM/DD HH:MM:SS message\n": a diagnostic of the
// conversation with the database server.
void logDatabaseDiagnostic(std::string_view message);

// Returns the line as it would be written; `prefix` comes before the date.
std::string formatLogLine(std::string_view prefix, std::string_view message);

}  // namespace vellorin
