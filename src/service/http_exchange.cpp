#include "service/http_exchange.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>

#include "service/health_endpoint.hpp"
#include "service/plain_response.hpp"
#include "service/request_head.hpp"

namespace vellorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a closing connection waits for the client to finish sending.
constexpr std::chrono::seconds lingerLimit{1};

// The text changes once a second; formatting it for every response cost
// more than the rest of the response.
std::string_view httpDate() {
  static std::time_t formattedAt = -1;
  static char text[40];
  static std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formattedAt = now;
  }
  return {text, length};
}

PlainResponse refusal(http::status status, std::string_view text) {
  return {11, static_cast<unsigned>(status), text};
}

// Reads until the bytes so far decide what to do; a failed read is the client leaving.
// The bytes land in one buffer that serves every connection and go straight
// to the reader, so an idle client holds no read buffer while it waits.
asio::awaitable<RequestHead> readRequestHead(tcp::socket& client) {
  static std::array<char, 4096> chunk;
  RequestHeadReader reader;
  error_code error;
  client.non_blocking(true, error);
  for (;;) {
    const std::size_t got = error ? 0 : client.read_some(asio::buffer(chunk), error);
    if (error == asio::error::would_block) {
      error = {};
      co_await client.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    RequestHead head = error ? reader.clientEnded() : reader.feed({chunk.data(), got});
    // A full chunk may have left bytes behind in the socket.
    if (head.verdict == HeadVerdict::check && got == chunk.size()) head.moreToCome = true;
    if (head.verdict != HeadVerdict::incomplete) co_return head;
  }
}

// Closing with unread bytes in the receive queue would send a reset that can
// destroy the response before the client reads it. So: end our side, then
// drop whatever the client still sends (a body, a second request) until it
// closes or the limit passes. This runs on by itself after the exchange is
// over, owning the socket, a timer and nothing else: plain handlers instead
// of a coroutine race, which cost a coroutine per side and an exception for
// the side that lost on every connection.
class Linger : public std::enable_shared_from_this<Linger> {
 public:
  explicit Linger(tcp::socket client) : client_(std::move(client)), limit_(client_.get_executor(), lingerLimit) {}

  static void start(tcp::socket client) {
    error_code error;
    client.shutdown(tcp::socket::shutdown_send, error);
    if (error) return;
    const auto linger = std::make_shared<Linger>(std::move(client));
    linger->limit_.async_wait([linger](const error_code& expired) {
      if (!expired) linger->client_.close(linger->ignored_);  // ends the read below
    });
    linger->discard();
  }

 private:
  void discard() {
    client_.async_read_some(asio::buffer(sink), [linger = shared_from_this()](const error_code& error, std::size_t) {
      if (!error) return linger->discard();
      linger->limit_.cancel();
    });
  }

  // Bytes that are thrown away: one buffer serves every connection.
  static inline std::array<char, 4096> sink;
  tcp::socket client_;
  asio::steady_timer limit_;
  error_code ignored_;
};

}  // namespace

asio::awaitable<void> serveClient(tcp::socket client, const ConnectionSettings& settings) {
  // No time limit: a slow or idle client costs a socket and a little memory,
  // and keeps nobody else waiting.
  const RequestHead head = co_await readRequestHead(client);

  PlainResponse response;
  switch (head.verdict) {
    case HeadVerdict::check:
      response.version = head.version;
      co_await handleHealth(response, settings);
      break;
    case HeadVerdict::tooLarge:
      response = refusal(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
      break;
    case HeadVerdict::badRequest:
      response = refusal(http::status::bad_request, "Bad Request\n");
      break;
    case HeadVerdict::incomplete:
    case HeadVerdict::silentClose:
      co_return;
  }
  const std::string text = renderResponse(response, httpDate(), head.headOnly);
  error_code ignored;  // a client that left takes nothing with it
  co_await asio::async_write(client, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ignored));
  // A client that sent its whole request and nothing after it has nothing
  // left to arrive: closing now sends the same FIN as the linger's shutdown,
  // without a wait for the client's own (most requests, one wake-up fewer).
  if (head.verdict == HeadVerdict::check && !head.moreToCome) co_return;
  Linger::start(std::move(client));
}

}  // namespace vellorin
