#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "probe/galera_check.hpp"

namespace vellorin {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The one handler: whatever was asked, runs a fresh check and turns its
// result into the response's status, headers and body.
boost::asio::awaitable<void> handleHealth(HttpResponse& response, const ConnectionSettings& settings);

}  // namespace vellorin
