// libFuzzer target for the service's reading of client bytes: the
// classification of a request head. Beyond not crashing, it holds the
// classifier to what the service relies on. The first input byte chooses how
// the rest is cut into pieces, since a client's bytes arrive in any pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "service/request_head.hpp"

namespace {

using vellorin::HeadDecision;
using vellorin::RequestHead;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

bool isErrorAnswer(HeadDecision decision) { return decision == HeadDecision::badRequest || decision == HeadDecision::tooLarge; }

bool holdsEmptyLine(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

bool holdsFoldedLine(std::string_view bytes) {
  return bytes.find("\n ") != std::string_view::npos || bytes.find("\n\t") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned cut = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const RequestHead whole = vellorin::classifyRequestHead(bytes, false);

  // A client that leaves after these bytes: an open question becomes a
  // silent close, a decided one stays.
  const RequestHead ended = vellorin::classifyRequestHead(bytes, true);
  if (whole.decision == HeadDecision::incomplete) {
    require(ended == RequestHead{.decision = HeadDecision::silentClose}, "a client that left gets an answer");
  } else {
    require(ended == whole, "a client leaving changed a decision made");
  }

  // The same bytes in pieces of 1 to 32 bytes, sized by the first byte.
  vellorin::RequestHeadReader reader;
  RequestHead inPieces;
  for (std::size_t at = 0, piece = 0; at < bytes.size(); ++piece) {
    const std::size_t length = 1 + (cut * (piece + 1) + piece) % 32;
    inPieces = reader.feed(bytes.substr(at, length));
    at += length;
  }
  if (bytes.empty()) inPieces = reader.feed({});
  if (whole.decision == HeadDecision::check || inPieces.decision == HeadDecision::check) {
    require(inPieces == whole, "whether a request is checked depends on how its bytes arrived");
  } else if (inPieces.decision != whole.decision) {
    // Once Beast's parser has asked for more, it looks again only when the
    // head is whole (an empty line) or at the size limit: a refusal of
    // bytes that came in pieces may wait until then, but must come.
    require(isErrorAnswer(whole.decision), "pieces refused what the whole does not");
    require(isErrorAnswer(reader.feed("\r\n\r\n").decision), "an error answer was lost once the head ended");
  }

  // Only what the service can answer.
  require(whole.decision != HeadDecision::silentClose, "silent close while the client is still there");
  require(whole.version == 10 || whole.version == 11, "an answer version other than 1.0 or 1.1");
  require(!whole.headOnly || whole.decision == HeadDecision::check, "HEAD-only on a refusal");
  require(whole.decision != HeadDecision::check || holdsEmptyLine(bytes), "a check before the head ended");
  // Beast may refuse a head holding a folded line (one that starts with a
  // space or tab) as too large before it reaches the limit: still a refusal.
  require(whole.decision != HeadDecision::tooLarge || bytes.size() >= vellorin::requestHeaderLimit ||
              holdsFoldedLine(bytes),
          "431 for a head within the limit");
  return 0;
}
