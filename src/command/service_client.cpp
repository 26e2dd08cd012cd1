#include "command/service_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>


namespace vellorin::command {

Outcome<ServiceUrl> parseServiceUrl(std::string_view text) {
  const Failure notAUrl{"not an http:// URL: " + std::string(text)};
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return notAUrl;
  ServiceUrl url;
  url.written = std::string(text);
  text.remove_prefix(scheme.size());
  const auto slash = text.find_first_of("/?");
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view target = text.substr(slash);
    url.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return notAUrl;
  url.hostField = std::string(authority);

  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return notAUrl;
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return notAUrl;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return notAUrl;
  if (url.target.find_first_of(" \r\n\t") != std::string::npos) return notAUrl;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return notAUrl;
    url.port = static_cast<std::uint16_t>(value);
  } else if (authority.back() == ':') {
    return notAUrl;
  }
  return url;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Names resolve synchronously (the service runs on this host or next to
// it: /etc/hosts or a numeric address); the exchange itself is bounded.
tcp::resolver::results_type resolve(asio::io_context& loop, const ServiceUrl& url) {
  tcp::resolver resolver(loop);
  return resolver.resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service);
}

asio::awaitable<void> exchange(tcp::resolver::results_type endpoints, const ServiceUrl& url, unsigned& status) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(serviceAnswerLimit);
  co_await stream.async_connect(endpoints, asio::use_awaitable);

  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, url.hostField);
  request.set(http::field::user_agent, "vellorin-check");
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(16 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  status = parser.get().result_int();
}

}  // namespace

ServiceAnswer askService(const ServiceUrl& url) {
  const auto start = std::chrono::steady_clock::now();
  unsigned status = 0;
  std::optional<Failure> failure;
  asio::io_context loop{1};
  try {
    auto endpoints = resolve(loop, url);
    asio::co_spawn(loop, exchange(std::move(endpoints), url, status), [&](std::exception_ptr escaped) {
      if (!escaped) return;
      try {
        std::rethrow_exception(escaped);
      } catch (const boost::system::system_error& error) {
        failure = Failure{error.code() == beast::error::timeout
                              ? "no answer within " + std::to_string(serviceAnswerLimit.count()) + " s"
                              : error.code().message(),
                          error.code().value()};
      } catch (const std::exception& error) {
        failure = Failure{error.what()};
      } catch (...) {
        failure = Failure{"unknown exception"};
      }
    });
    loop.run();
  } catch (const boost::system::system_error& error) {
    failure = Failure{error.code().message(), error.code().value()};
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (failure) return {*std::move(failure), elapsed};
  return {status, elapsed};
}

}  // namespace vellorin::command
