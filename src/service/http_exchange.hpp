#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "probe/galera_check.hpp"

namespace vellorin {

// How long a client may take to send its request line and headers; then it
// is dropped unanswered, so that clients that send nothing, or a byte now and
// then, cannot hold descriptors for ever.
inline constexpr std::chrono::seconds requestHeadTimeLimit{10};

// Serves one client connection: one request, one response, then a close
// that lets the client read the whole response.
boost::asio::awaitable<void> serveClient(boost::asio::ip::tcp::socket client, const ConnectionSettings& settings);

}  // namespace vellorin
