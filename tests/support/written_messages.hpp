// What the program can write on standard error, read from its sources:
// every call of logLine, logEscapedException and logDatabaseDiagnostic,
// with the text it is given followed back to its literals through local
// variables, parameters (bound at each call, so that one message built
// from a parameter is one message per literal it is called with), the
// functions whose results it is, and the members that carry it (a
// Failure's text). What varies (a number, an error's text, a helper's
// result) is a hole, written "...", as in the documented lines.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vellorin::testing {

struct WrittenMessage {
  std::string where;  // file:line of the log call
  std::string text;   // with "..." for what varies; empty when the text could not be followed to a literal
};

// `sources`: path -> text, as read from src/.
std::vector<WrittenMessage> writtenMessages(const std::map<std::string, std::string>& sources);

// Whether some text fits both, each "..." standing for any text.
bool couldBeTheSame(const std::string& written, const std::string& documented);

}  // namespace vellorin::testing
