#include "service/health_endpoint.hpp"

namespace vellorin {

boost::asio::awaitable<void> handleHealth(PlainResponse& response, const ConnectionSettings& settings,
                                          Purpose named) {
  // Not tied to the request: the check runs to its end even if the client leaves.
  const CheckResult result = co_await checkGaleraOnce(settings, answeredPurpose(named, settings));
  response.status = static_cast<unsigned>(result.status);
  response.body = result.body;
}

}  // namespace vellorin
