#include "service/health_endpoint.hpp"

namespace vellorin {

namespace http = boost::beast::http;

boost::asio::awaitable<void> handleHealth(HttpResponse& response, const ConnectionSettings& settings) {
  // Not tied to the request: the check runs to its end even if the client leaves.
  const CheckResult result = co_await checkGaleraOnce(settings);
  response.result(static_cast<unsigned>(result.status));
  response.set(http::field::content_type, "text/plain");
  response.set(http::field::connection, "close");
  response.body().assign(result.body);
}

}  // namespace vellorin
