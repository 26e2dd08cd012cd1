#include "check/service_mode.hpp"

#include <iostream>

#include "check/monitoring_line.hpp"
#include "check/service_query.hpp"

namespace vellorin::check {

int runServiceMode(const CheckOptions& options) {
  const ServiceUrl& url = options.serviceUrl;
  const ServiceAnswer answer = askService(url);
  // The service's answer is all there is to go by: 200 in the pool, 404
  // drained on purpose, anything else (or nothing) out. Its own, not
  // exitStatusOf's: a direct check may see more than the answer tells.
  const ExitStatus status = answer.status == unsigned(CheckResult::healthy().status)   ? exitOk
                            : answer.status == unsigned(CheckResult::drained().status) ? exitWarning
                                                                                        : exitCritical;
  const std::string text =
      answer.status ? "vellorin at " + url.written + " answered " + std::to_string(*answer.status)
                    : "no answer from vellorin at " + url.written + ": " + answer.failure;
  std::cout << monitoringLine(status, text, answer.elapsed) << '\n';
  // Docker reserves 2 in a health check: there anything but 200 is 1.
  if (options.healthcheckStatuses && status != exitOk) return exitUnhealthy;
  return status;
}

}  // namespace vellorin::check
