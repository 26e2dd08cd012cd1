#include "service/http_exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <ctime>

#include "service/health_endpoint.hpp"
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

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return {text, length};
}

HttpResponse refusal(http::status status, std::string_view text) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "text/plain");
  response.set(http::field::connection, "close");
  response.body().assign(text);
  return response;
}

// Reads until the bytes so far decide what to do; a failed read is the client leaving.
asio::awaitable<RequestHead> readRequestHead(tcp::socket& client) {
  RequestHeadReader reader;
  std::array<char, 4096> chunk;
  for (;;) {
    error_code error;
    const std::size_t got =
        co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    const RequestHead head = error ? reader.clientEnded() : reader.feed({chunk.data(), got});
    if (head.verdict != HeadVerdict::incomplete) co_return head;
  }
}

asio::awaitable<void> writeResponse(tcp::socket& client, HttpResponse& response, bool headOnly) {
  response.set(http::field::date, httpDate());
  response.prepare_payload();
  error_code ignored;  // a client that left takes nothing with it
  if (headOnly) {
    http::response<http::empty_body> head{std::move(response.base())};
    co_await http::async_write(client, head, asio::redirect_error(asio::use_awaitable, ignored));
  } else {
    co_await http::async_write(client, response, asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> discardUntilClosed(tcp::socket& client) {
  std::array<char, 4096> sink;
  error_code error;
  while (!error) co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
}

// Closing with unread bytes in the receive queue would send a reset that can
// destroy the response before the client reads it. So: end our side, then
// drop whatever the client still sends (a body, a second request) until it
// closes or the limit passes.
asio::awaitable<void> closeGracefully(tcp::socket& client) {
  using namespace asio::experimental::awaitable_operators;
  error_code error;
  client.shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, lingerLimit);
  co_await (discardUntilClosed(client) || limit.async_wait(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> serveClient(tcp::socket client, const ConnectionSettings& settings) {
  // No time limit: a slow or idle client costs a socket and a little memory,
  // and keeps nobody else waiting.
  const RequestHead head = co_await readRequestHead(client);

  HttpResponse response;
  switch (head.verdict) {
    case HeadVerdict::check:
      response.version(head.version);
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
  co_await writeResponse(client, response, head.headOnly);
  co_await closeGracefully(client);
}

}  // namespace vellorin
