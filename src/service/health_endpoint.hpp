#pragma once

#include <boost/asio/awaitable.hpp>

#include "probe/galera_check.hpp"
#include "service/plain_response.hpp"

namespace vellorin {

// Is the one handler: whatever was asked, it runs a fresh check and turns its
// result into the response's status and body. `named` is what the request's
// path names; it matters only with VELLORIN_PATHS.
boost::asio::awaitable<void> handleHealth(PlainResponse& response, const ConnectionSettings& settings,
                                          Purpose named);

}  // namespace vellorin
