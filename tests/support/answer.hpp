// What one exchange of a check request got from the service, judged.
#pragma once

#include <string>

#include "service_process.hpp"

namespace vellorin::testing {

enum class AnswerKind {
  healthy,       // a whole, well-formed 200 "OK\n"
  unhealthy,     // a whole, well-formed 503 "FAIL\n"
  drained,       // a whole, well-formed 404 "DRAIN\n" (only where a drain file is set)
  malformed,     // anything else received: cut short, wrong headers, wrong body
  reset,         // the connection ended with a reset
  noAnswer,      // neither answer nor close within the limit
  noConnection,  // the connection could not be made
};
const char* answerKindName(AnswerKind outcome);

// Judges what one exchange of a check request received.
AnswerKind judgeAnswer(const std::string& received, bool reset);

// Asks the service once (GET / over HTTP/1.1, in its network namespace)
// and judges the answer.
AnswerKind ask(const ServiceProcess& service);

}  // namespace vellorin::testing
