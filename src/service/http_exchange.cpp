#include "service/http_exchange.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "service/client_socket.hpp"
#include "service/health_endpoint.hpp"
#include "service/idle_memory.hpp"
#include "service/plain_response.hpp"
#include "service/request_head.hpp"

namespace vellorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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
asio::awaitable<RequestHead> readRequestHead(ClientSocket& client) {
  static std::array<char, 4096> chunk;
  RequestHeadReader reader;
  for (;;) {
    const ssize_t got = client.receive(chunk);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && co_await client.readable()) continue;
    RequestHead head = got <= 0 ? reader.clientEnded() : reader.feed({chunk.data(), static_cast<std::size_t>(got)});
    // A full chunk may have left bytes behind in the socket.
    if (head.verdict == HeadVerdict::check && static_cast<std::size_t>(got) == chunk.size()) head.moreToCome = true;
    if (head.verdict != HeadVerdict::incomplete) co_return head;
  }
}

// Bytes a client sent that nobody reads: one buffer serves every connection.
std::array<char, 4096> discarded;

// Whether the client has sent more since its head was read (a second
// request, a stray line end); such bytes are thrown away.
bool sentMore(ClientSocket& client) { return client.receive(discarded) > 0; }

// Closing with unread bytes in the receive queue would send a reset that can
// destroy the response before the client reads it. So: end our side, then
// drop whatever the client still sends (a body, a second request) until it
// closes or the limit passes.
asio::awaitable<void> linger(ClientSocket& client) {
  if (!client.shutdownSending()) co_return;
  // The limit's handler may run after this returns (it was due as the
  // client closed), so what it reads and sets is shared.
  struct State {
    bool over = false;
    bool limitPassed = false;
  };
  const auto state = std::make_shared<State>();
  asio::steady_timer limit(co_await asio::this_coro::executor, lingerLimit);
  limit.async_wait([&client, state](const error_code& cancelled) {
    if (cancelled || state->over) return;
    state->limitPassed = true;
    client.cancel();
  });
  for (int readsInARow = 0; !state->limitPassed;) {
    const ssize_t got = client.receive(discarded);
    if (got > 0) {
      // A client that sends fast must not keep the others waiting.
      if (++readsInARow % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !co_await client.readable()) break;
  }
  state->over = true;
}

}  // namespace

asio::awaitable<void> serveClient(UniqueFd socket, const ConnectionSettings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  const IdleMemoryReturn::Presence present(IdleMemoryReturn::of(executor));
  ClientSocket client(std::move(socket), executor);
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
  // A client that left takes nothing with it.
  if (!co_await client.sendAll(text)) co_return;
  // A client that sent its whole request and nothing after it, even while
  // the check ran, has nothing left to arrive: closing now sends the same
  // FIN as the linger's shutdown, without a wait for the client's own (most
  // requests, one wake-up fewer).
  if (head.verdict == HeadVerdict::check && !head.moreToCome && !sentMore(client)) co_return;
  co_await linger(client);
}

}  // namespace vellorin
