#pragma once

#include <string>
#include <string_view>

namespace vellorin {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error.
void logLine(std::string_view message);

// Writes "[mysql] YYYY/MM/DD HH:MM:SS message\n": the database client's diagnostics.
void logDatabaseDiagnostic(std::string_view message);

// The line as written, without writing it; `prefix` comes before the date.
std::string formatLogLine(std::string_view prefix, std::string_view message);

}  // namespace vellorin
