#include "service/http_exchange.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>

#include "service/health_endpoint.hpp"
#include "service/plain_response.hpp"
#include "service/request_line_parser.hpp"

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

// The client never finished a request: there is nobody to answer.
bool clientGaveUp(const error_code& error) {
  return error.category() != http::make_error_code(http::error::end_of_stream).category() ||
         error == http::error::end_of_stream || error == http::error::partial_message;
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
  beast::flat_buffer buffer;
  RequestLineParser parser;
  parser.header_limit(requestHeaderLimit);
  parser.body_limit(boost::none);  // a body is never read, so its size is no reason to refuse
  error_code error;
  // Only the header: a body is never needed and never waited for.
  co_await http::async_read_header(client, buffer, parser, asio::redirect_error(asio::use_awaitable, error));

  PlainResponse response;
  bool headOnly = false;
  const unsigned version = error ? 0 : parser.version();
  if (!error && version / 10 == 1) {
    response.version = version == 10 ? 10 : 11;
    headOnly = parser.method() == http::verb::head;
    co_await handleHealth(response, settings);
  } else if (error == http::error::header_limit) {
    response = refusal(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
  } else if (!error || !clientGaveUp(error)) {
    // Malformed, or not HTTP/1.x (HTTP/0.9 lines, an HTTP/2 preface).
    response = refusal(http::status::bad_request, "Bad Request\n");
  } else {
    co_return;
  }
  const std::string text = renderResponse(response, httpDate(), headOnly);
  error_code ignored;  // a client that left takes nothing with it
  co_await asio::async_write(client, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ignored));
  Linger::start(std::move(client));
}

}  // namespace vellorin
