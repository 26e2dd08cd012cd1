// The requests load balancers send and the exact answers each must get: the
// same check's answer in the request's HTTP version, and for HEAD without
// its body. Anything short of the exact form is malformed.
#pragma once

#include <string>

#include "answer.hpp"

namespace vellorin::soak {

enum class RequestKind {
  haproxy,     // OPTIONS / HTTP/1.0, HAProxy's httpchk
  kubernetes,  // GET / HTTP/1.1 with a kube-probe's headers
  head,        // HEAD / HTTP/1.1
  burst,       // GET / HTTP/1.1, many at once
};
const char* requestKindName(RequestKind kind);
const std::string& requestText(RequestKind kind);

// Judges the bytes one exchange received as strictly as the support
// library's judgeAnswer does for GET over HTTP/1.1. `drainForm`: the service
// runs with a drain file, so a well-formed 404 "DRAIN\n" is an answer too.
testing::AnswerKind judgeAnswerTo(RequestKind kind, const std::string& received, bool reset, bool drainForm = false);

}  // namespace vellorin::soak
