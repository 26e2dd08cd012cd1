#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

#include "probe/galera_check.hpp"

namespace vellorin {

// A request whose header block (request line and fields) is larger gets 431.
inline constexpr std::size_t requestHeaderLimit = 16 * 1024;

// Serves one client connection: one request, one response, then a close
// that lets the client read the whole response.
boost::asio::awaitable<void> serveClient(boost::asio::ip::tcp::socket client, const ConnectionSettings& settings);

}  // namespace vellorin
