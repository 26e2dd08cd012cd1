#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>


#include "probe/galera_check.hpp"

namespace vellorin {

// Serves one client connection: one request, one response, then a close
// that lets the client read the whole response.
boost::asio::awaitable<void> serveClient(boost::asio::ip::tcp::socket client, const ConnectionSettings& settings);

}  // namespace vellorin
