#include "service/plain_response.hpp"

#include <ostream>  // Boost 1.81 string_view uses it without including it

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace vellorin {

namespace {

void appendNumber(std::string& text, std::size_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  text.append(digits, end);
}

}  // namespace

// Written by hand rather than by Beast's serializer: these answers are a
// few fixed lines, and the serializer's buffer sequences cost more than the
// rest of the HTTP exchange.
std::string renderResponse(const PlainResponse& response, std::string_view date, bool headOnly) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  std::string text;
  text.reserve(128 + date.size() + response.body.size());
  text.append(response.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(text, response.status);
  text.append(" ").append(reason.data(), reason.size());
  text.append("\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: ").append(date);
  text.append("\r\nContent-Length: ");
  appendNumber(text, response.body.size());
  text.append("\r\n\r\n");
  if (!headOnly) text.append(response.body);
  return text;
}

}  // namespace vellorin
