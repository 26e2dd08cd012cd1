#pragma once

#include <boost/asio/awaitable.hpp>

#include "loop/unique_fd.hpp"
#include "probe/galera_check.hpp"

namespace vellorin {

// Serves one client connection: one request, one response, then a close
// that lets the client read the whole response.
boost::asio::awaitable<void> serveClient(UniqueFd client, const ConnectionSettings& settings);

}  // namespace vellorin
