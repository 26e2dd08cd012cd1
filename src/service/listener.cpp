#include "service/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "service/http_exchange.hpp"

namespace vellorin {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string failureText(std::string_view what, std::string_view operation, const error_code& error) {
  std::string text{what};
  text.append(": ").append(operation).append(": ").append(error.message());
  return text;
}

std::string localAddress(const tcp::acceptor& listener) {
  error_code error;
  const tcp::endpoint local = listener.local_endpoint(error);
  if (error) return "?";
  const std::string address = local.address().to_string();
  return (local.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(local.port());
}

bool acceptFailureCanPass(const error_code& error) {
  if (error.category() != asio::error::get_system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:  // a firewall refused the pending connection
    // Network errors of the pending connection, which accept(2) passes on.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::variant<tcp::acceptor, std::string> openListener(asio::io_context& loop, unsigned short port) {
  const std::string what = "listen tcp :" + std::to_string(port);
  tcp::acceptor listener(loop);
  tcp::endpoint endpoint(tcp::v6(), port);
  error_code error;
  listener.open(endpoint.protocol(), error);
  if (error == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), port);
    listener.open(endpoint.protocol(), error);
  }
  if (error) return failureText(what, "socket", error);
  if (endpoint.protocol() == tcp::v6()) listener.set_option(asio::ip::v6_only(false), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return failureText(what, "setsockopt", error);
  listener.bind(endpoint, error);
  if (error) return failureText(what, "bind", error);
  listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failureText(what, "listen", error);
  return listener;
}

asio::awaitable<std::string> acceptClients(tcp::acceptor& listener, const ConnectionSettings& settings) {
  constexpr std::chrono::milliseconds firstPause{5};
  constexpr std::chrono::milliseconds longestPause{1000};
  std::chrono::milliseconds pause{0};
  asio::steady_timer pauseTimer(listener.get_executor());
  for (;;) {
    error_code error;
    tcp::socket client = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      pause = std::chrono::milliseconds{0};
      asio::co_spawn(listener.get_executor(), serveClient(std::move(client), settings), asio::detached);
      continue;
    }
    if (!acceptFailureCanPass(error)) co_return failureText("accept tcp " + localAddress(listener), "accept4", error);
    pause = pause.count() == 0 ? firstPause : std::min(pause * 2, longestPause);
    pauseTimer.expires_after(pause);
    co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace vellorin
