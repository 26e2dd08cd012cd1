#pragma once

#include <string>
#include <string_view>

namespace vellorin {

// Describes every answer the service gives: a status and a short text/plain
// body, then the close.
struct PlainResponse {
  unsigned version = 11;  // HTTP/1.0 (10) or HTTP/1.1 (11)
  unsigned status = 200;
  std::string_view body;  // refers to a literal
};

// Returns the response's bytes: the status line, then Content-Type, Connection,
// Date and Content-Length in that order, then the body unless `headOnly`
// (HEAD keeps the length of the body it leaves out).
std::string renderResponse(const PlainResponse& response, std::string_view date, bool headOnly);

}  // namespace vellorin
