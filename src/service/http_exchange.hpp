#pragma once

#include <boost/asio/awaitable.hpp>

#include "loop/unique_fd.hpp"
#include "probe/galera_check.hpp"
#include "service/client_room.hpp"

namespace vellorin {

// Serves one client connection, which holds `seat` in its loop's client
// room: one request, one response, then a close that lets the client read
// the whole response.
boost::asio::awaitable<void> serveClient(UniqueFd client, ClientRoom::Seat seat, const ConnectionSettings& settings);

}  // namespace vellorin
