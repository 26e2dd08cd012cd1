#include "service/http_exchange.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "service/client_room.hpp"
#include "service/client_socket.hpp"
#include "service/health_endpoint.hpp"
#include "service/idle_memory.hpp"
#include "service/plain_response.hpp"
#include "service/request_head.hpp"

namespace vellorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// How long a closing connection waits for the client to finish sending.
constexpr std::chrono::seconds lingerLimit{1};

// The text changes once a second, and formatting it costs more than the
// rest of a response: it is formatted again only when the second changes.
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

PlainResponse errorAnswer(http::status status, std::string_view text) {
  return {11, static_cast<unsigned>(status), text};
}

// Every read from a client lands here and is used up before the exchange
// waits again, so one buffer serves every connection, and an idle client
// holds no read buffer while it waits.
std::array<char, 4096> scratch;

// Reads until the bytes so far decide what to do; a failed read is the
// client leaving, or the room closing a client that keeps it waiting.
asio::awaitable<RequestHead> readRequestHead(ClientSocket& client, ClientRoom& room) {
  RequestHeadReader reader;
  // Only a client that makes us wait is listed: most requests are there
  // when their connection is taken.
  std::optional<ClientRoom::Waiting> waiting;
  for (;;) {
    const Outcome<ClientSocket::Received> got = client.receive(scratch);
    if (got && got->what == ClientSocket::Received::What::nothingYet) {
      if (!waiting) waiting.emplace(room, client);
      if (co_await waiting->readable()) continue;
    }
    if (!got || got->what != ClientSocket::Received::What::bytes) co_return reader.clientEnded();
    RequestHead head = reader.feed({scratch.data(), got->count});
    // A full buffer may have left bytes behind in the socket.
    if (head.decision == HeadDecision::check && got->count == scratch.size()) head.moreToCome = true;
    if (head.decision != HeadDecision::incomplete) co_return head;
  }
}

// Tells whether the client has sent more since its head was read (a second
// request, a stray line end); such bytes are thrown away.
bool sentMore(ClientSocket& client) {
  const Outcome<ClientSocket::Received> got = client.receive(scratch);
  return got && got->what == ClientSocket::Received::What::bytes;
}

// Closing with unread bytes in the receive queue would send a reset that can
// destroy the response before the client reads it. So: end our side, then
// drop whatever the client still sends (a body, a second request) until it
// closes or the limit passes.
asio::awaitable<void> linger(ClientSocket& client) {
  if (!client.shutdownSending()) co_return;
  // Shared with the limit's completion, which may run after the linger ends.
  struct Lingering {
    ClientSocket* client;  // none once the linger has ended
    bool limitPassed = false;
  };
  const auto lingering = std::make_shared<Lingering>(Lingering{&client});
  // On every way out, an exception's too: a limit that passes later finds
  // no client to cancel.
  struct Ending {
    Lingering& lingering;
    ~Ending() { lingering.client = nullptr; }
  } ending{*lingering};
  asio::steady_timer limit(co_await asio::this_coro::executor, lingerLimit);
  limit.async_wait([lingering](const boost::system::error_code& error) {
    if (error || lingering->client == nullptr) return;
    lingering->limitPassed = true;
    lingering->client->cancel();
  });
  for (int readsInARow = 0; !lingering->limitPassed;) {
    const Outcome<ClientSocket::Received> got = client.receive(scratch);
    if (!got || got->what == ClientSocket::Received::What::clientEnded) break;
    if (got->what == ClientSocket::Received::What::bytes) {
      // A client that sends fast must not keep the others waiting.
      if (++readsInARow % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (!co_await client.readable()) break;
  }
}

}  // namespace

asio::awaitable<void> serveClient(UniqueFd socket, ClientRoom::Seat seat, const ConnectionSettings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  ClientRoom& room = seat.room();
  ClientSocket client(std::move(socket), std::move(seat), executor);
  // A slow or idle client costs a socket and a little memory, and keeps
  // nobody else waiting: the room closes it when it has waited too long, or
  // when its descriptor is wanted for a client that has sent its request.
  const RequestHead head = co_await readRequestHead(client, room);

  PlainResponse response;
  // Until the exchange ends: what it holds is freed only then.
  std::optional<IdleMemoryReturn::Checking> checking;
  switch (head.decision) {
    case HeadDecision::check:
      response.version = head.version;
      checking.emplace(IdleMemoryReturn::of(executor));
      // Its connection to the server takes the descriptor the client's seat keeps for it.
      co_await handleHealth(response, settings, head.purpose);
      break;
    case HeadDecision::tooLarge:
      response = errorAnswer(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
      break;
    case HeadDecision::badRequest:
      response = errorAnswer(http::status::bad_request, "Bad Request\n");
      break;
    case HeadDecision::incomplete:
    case HeadDecision::silentClose:
      co_return;
  }
  const std::string text = renderResponse(response, httpDate(), head.headOnly);
  // A client that left takes nothing with it.
  if (!co_await client.sendAll(text)) co_return;
  // A client that sent its whole request and nothing after it, even while
  // the check ran, has nothing left to arrive: closing now sends the same
  // FIN as the linger's shutdown, without a wait for the client's own (most
  // requests, one wake-up fewer).
  if (head.decision == HeadDecision::check && !head.moreToCome && !sentMore(client)) co_return;
  co_await linger(client);
}

}  // namespace vellorin
