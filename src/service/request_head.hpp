#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <string_view>

#include "service/request_line_parser.hpp"

namespace vellorin {

// A request whose header block (request line and fields) is larger gets 431.
inline constexpr std::size_t requestHeaderLimit = 16 * 1024;

// What the bytes a client sent so far call for.
enum class HeadDecision {
  incomplete,   // no decision yet: wait for more bytes
  check,        // a whole HTTP/1.x request head: run a check and answer it
  badRequest,   // malformed, or not HTTP/1.x: 400
  tooLarge,     // the head passed requestHeaderLimit: 431
  silentClose,  // the client left before finishing a request: nobody to answer
};

struct RequestHead {
  HeadDecision decision = HeadDecision::incomplete;
  unsigned version = 11;  // the answer's HTTP version: 10 or 11
  bool headOnly = false;  // HEAD: the answer carries no body
  // A checked request whose client may still be sending: it declared a body,
  // or bytes came after the head. Closing at once could then reset the
  // connection under the answer.
  bool moreToCome = false;
  Purpose purpose = Purpose::ready;  // what the target's path names
  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// Classifies a request head from the client's bytes as they arrive, in any
// pieces. No I/O: the service feeds it what it reads, the fuzzer what it makes
// up. Bytes after the head (a body, a second request) are never looked at.
class RequestHeadReader {
 public:
  RequestHeadReader();

  // Takes the next bytes; once the decision is no longer incomplete it stays.
  RequestHead feed(std::string_view bytes);
  // The client closed or reset its side.
  RequestHead clientEnded();

 private:
  RequestHead decided(RequestHead head);

  boost::beast::flat_buffer pending_;  // bytes the parser has not taken yet
  RequestLineParser parser_;
  RequestHead head_;
};

// The decision for these bytes, followed by the client's close when `clientEnded`.
RequestHead classifyRequestHead(std::string_view bytes, bool clientEnded);

}  // namespace vellorin
