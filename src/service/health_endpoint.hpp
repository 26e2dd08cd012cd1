#pragma once

#include <boost/asio/awaitable.hpp>

#include "probe/galera_check.hpp"
#include "service/plain_response.hpp"

namespace vellorin {

// Is the one handler: whatever was asked, it runs a fresh check and turns its
// result into the response's status and body.
boost::asio::awaitable<void> handleHealth(PlainResponse& response, const ConnectionSettings& settings);

}  // namespace vellorin
