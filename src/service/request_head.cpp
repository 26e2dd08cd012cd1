#include "service/request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <limits>

namespace vellorin {

namespace http = boost::beast::http;

RequestHeadReader::RequestHeadReader() {
  parser_.header_limit(requestHeaderLimit);
  // A body is never read, so its size is no reason to refuse. The largest
  // length, not boost::none: Beast before 1.75 took none for a limit below
  // every length, and refused even "Content-Length: 0".
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead RequestHeadReader::decided(RequestHead head) {
  head_ = head;
  pending_.clear();
  pending_.shrink_to_fit();
  return head_;
}

RequestHead RequestHeadReader::feed(std::string_view bytes) {
  if (head_.decision != HeadDecision::incomplete) {
    // Bytes after a decided head (when fed in pieces) are more to come.
    if (head_.decision == HeadDecision::check && !bytes.empty()) head_.moreToCome = true;
    return head_;
  }
  pending_.commit(boost::asio::buffer_copy(pending_.prepare(bytes.size()), boost::asio::buffer(bytes)));
  for (;;) {
    boost::system::error_code error;
    const std::size_t used = parser_.put(pending_.data(), error);
    pending_.consume(used);
    if (error == http::error::need_more) return head_;
    if (error == http::error::header_limit) return decided({.decision = HeadDecision::tooLarge});
    if (error) return decided({.decision = HeadDecision::badRequest});
    if (parser_.is_header_done()) {
      const unsigned version = parser_.version();
      // HTTP/0.9 lines and an HTTP/2 preface are not HTTP/1.x: refused.
      if (version / 10 != 1) return decided({.decision = HeadDecision::badRequest});
      return decided({.decision = HeadDecision::check,
                      .version = version == 10 ? 10u : 11u,
                      .headOnly = parser_.method() == http::verb::head,
                      .moreToCome = !parser_.is_done() || pending_.size() != 0,
                      .purpose = parser_.purpose()});
    }
    if (used == 0) return head_;  // the parser wants more than it has
  }
}

RequestHead RequestHeadReader::clientEnded() {
  // A head that was whole has been decided already; a part of one has nobody to answer.
  if (head_.decision != HeadDecision::incomplete) return head_;
  return decided({.decision = HeadDecision::silentClose});
}

RequestHead classifyRequestHead(std::string_view bytes, bool clientEnded) {
  RequestHeadReader reader;
  const RequestHead head = reader.feed(bytes);
  return clientEnded ? reader.clientEnded() : head;
}

}  // namespace vellorin
