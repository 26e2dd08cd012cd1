#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vellorin {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error.
void logLine(std::string_view message);

// Writes "[mysql] YYYY/MM/DD HH:MM:SS message\n": a diagnostic of the
// conversation with the database server.
void logDatabaseDiagnostic(std::string_view message);

// Writes "YYYY/MM/DD HH:MM:SS <prefix><cause>\n" for an exception that
// escaped, the cause being its what(), or "unknown exception"; nothing for a
// null `escaped`. Never throws, so that a completion handler may call it: a
// line that cannot be built (out of memory) is lost.
void logEscapedException(std::string_view prefix, const std::exception_ptr& escaped) noexcept;

// Returns the line as it would be written; `prefix` comes before the date.
std::string formatLogLine(std::string_view prefix, std::string_view message);

}  // namespace vellorin
