#include "answer.hpp"

#include <stdexcept>

namespace vellorin::testing {

namespace {

bool headerIs(const HttpAnswer& answer, std::size_t index, const char* name, const std::string& value) {
  return answer.headers[index].first == name && answer.headers[index].second == value;
}

}  // namespace

const char* answerKindName(AnswerKind outcome) {
  switch (outcome) {
    case AnswerKind::healthy: return "healthy";
    case AnswerKind::unhealthy: return "unhealthy";
    case AnswerKind::drained: return "drained";
    case AnswerKind::malformed: return "malformed";
    case AnswerKind::reset: return "reset";
    case AnswerKind::noAnswer: return "no answer";
    case AnswerKind::noConnection: return "no connection";
  }
  return "?";
}

AnswerKind judgeAnswer(const std::string& received, bool reset) {
  if (reset) return AnswerKind::reset;
  const auto answer = parseAnswer(received);
  if (!answer || answer->headers.size() != 4) return AnswerKind::malformed;
  const bool healthy = answer->statusLine == "HTTP/1.1 200 OK" && answer->body == "OK\n";
  const bool unhealthy = answer->statusLine == "HTTP/1.1 503 Service Unavailable" && answer->body == "FAIL\n";
  const bool headersRight = headerIs(*answer, 0, "Content-Type", "text/plain") &&
                            headerIs(*answer, 1, "Connection", "close") && answer->headers[2].first == "Date" &&
                            !answer->headers[2].second.empty() &&
                            headerIs(*answer, 3, "Content-Length", std::to_string(answer->body.size()));
  if (!headersRight) return AnswerKind::malformed;
  return healthy ? AnswerKind::healthy : unhealthy ? AnswerKind::unhealthy : AnswerKind::malformed;
}

AnswerKind ask(const ServiceProcess& service) {
  try {
    const HttpExchange got = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", {.networkOf = service.networkOf()});
    return judgeAnswer(got.received, got.reset);
  } catch (const std::runtime_error&) {
    return AnswerKind::noAnswer;
  }
}

}  // namespace vellorin::testing
