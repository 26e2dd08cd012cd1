#include "answer.hpp"

#include <stdexcept>

namespace vellorin::testing {

namespace {

bool headerIs(const HttpAnswer& answer, std::size_t index, const char* name, const std::string& value) {
  return answer.headers[index].first == name && answer.headers[index].second == value;
}

}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::healthy: return "healthy";
    case Outcome::unhealthy: return "unhealthy";
    case Outcome::drained: return "drained";
    case Outcome::malformed: return "malformed";
    case Outcome::reset: return "reset";
    case Outcome::noAnswer: return "no answer";
    case Outcome::noConnection: return "no connection";
  }
  return "?";
}

Outcome judgeAnswer(const std::string& received, bool reset) {
  if (reset) return Outcome::reset;
  const auto answer = parseAnswer(received);
  if (!answer || answer->headers.size() != 4) return Outcome::malformed;
  const bool healthy = answer->statusLine == "HTTP/1.1 200 OK" && answer->body == "OK\n";
  const bool unhealthy = answer->statusLine == "HTTP/1.1 503 Service Unavailable" && answer->body == "FAIL\n";
  const bool headersRight = headerIs(*answer, 0, "Content-Type", "text/plain") &&
                            headerIs(*answer, 1, "Connection", "close") && answer->headers[2].first == "Date" &&
                            !answer->headers[2].second.empty() &&
                            headerIs(*answer, 3, "Content-Length", std::to_string(answer->body.size()));
  if (!headersRight) return Outcome::malformed;
  return healthy ? Outcome::healthy : unhealthy ? Outcome::unhealthy : Outcome::malformed;
}

Outcome ask(const ServiceProcess& service) {
  try {
    const HttpExchange got = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", {.networkOf = service.networkOf()});
    return judgeAnswer(got.received, got.reset);
  } catch (const std::runtime_error&) {
    return Outcome::noAnswer;
  }
}

}  // namespace vellorin::testing
