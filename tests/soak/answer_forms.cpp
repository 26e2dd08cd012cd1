#include "answer_forms.hpp"

namespace vellorin::soak {

namespace {

using testing::AnswerKind;

// "Tue, 15 Dec 2026 08:30:00 GMT": the fixed-length IMF form.
bool looksLikeHttpDate(const std::string& value) {
  return value.size() == 29 && value[3] == ',' && value.compare(25, 4, " GMT") == 0;
}

AnswerKind judgeExactly(const std::string& received, bool reset, const char* version, bool headOnly, bool drainForm) {
  if (reset) return AnswerKind::reset;
  const auto answer = testing::parseAnswer(received);
  if (!answer || answer->headers.size() != 4) return AnswerKind::malformed;
  const std::string v = version;
  const bool healthy = answer->statusLine == v + " 200 OK";
  const bool unhealthy = answer->statusLine == v + " 503 Service Unavailable";
  const bool drained = drainForm && answer->statusLine == v + " 404 Not Found";
  if (!healthy && !unhealthy && !drained) return AnswerKind::malformed;
  const std::string body = healthy ? "OK\n" : drained ? "DRAIN\n" : "FAIL\n";
  const auto& h = answer->headers;
  const bool headersRight = h[0] == std::pair<std::string, std::string>{"Content-Type", "text/plain"} &&
                            h[1] == std::pair<std::string, std::string>{"Connection", "close"} &&
                            h[2].first == "Date" && looksLikeHttpDate(h[2].second) &&
                            h[3] == std::pair<std::string, std::string>{"Content-Length", std::to_string(body.size())};
  if (!headersRight || answer->body != (headOnly ? "" : body)) return AnswerKind::malformed;
  return healthy ? AnswerKind::healthy : drained ? AnswerKind::drained : AnswerKind::unhealthy;
}

}  // namespace

const char* requestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::haproxy: return "OPTIONS/1.0";
    case RequestKind::kubernetes: return "GET/1.1";
    case RequestKind::head: return "HEAD/1.1";
    case RequestKind::burst: return "burst GET";
  }
  return "?";
}

const std::string& requestText(RequestKind kind) {
  static const std::string haproxy = "OPTIONS / HTTP/1.0\r\n\r\n";
  static const std::string kubernetes =
      "GET / HTTP/1.1\r\nHost: 10.0.0.1:9200\r\nUser-Agent: kube-probe/1.29\r\nAccept: */*\r\n"
      "Connection: close\r\n\r\n";
  static const std::string head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
  static const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  switch (kind) {
    case RequestKind::haproxy: return haproxy;
    case RequestKind::kubernetes: return kubernetes;
    case RequestKind::head: return head;
    case RequestKind::burst: return get;
  }
  return get;
}

AnswerKind judgeAnswerTo(RequestKind kind, const std::string& received, bool reset, bool drainForm) {
  switch (kind) {
    case RequestKind::haproxy: return judgeExactly(received, reset, "HTTP/1.0", false, drainForm);
    case RequestKind::head: return judgeExactly(received, reset, "HTTP/1.1", true, drainForm);
    case RequestKind::kubernetes:
    case RequestKind::burst: {
      // The support library's judge (which knows 200 and 503 alone), and the date's form on top.
      const AnswerKind exactly = judgeExactly(received, reset, "HTTP/1.1", false, drainForm);
      if (exactly == AnswerKind::drained) return exactly;
      const AnswerKind outcome = testing::judgeAnswer(received, reset);
      if (outcome != AnswerKind::healthy && outcome != AnswerKind::unhealthy) return outcome;
      return exactly == outcome ? outcome : AnswerKind::malformed;
    }
  }
  return AnswerKind::malformed;
}

}  // namespace vellorin::soak
