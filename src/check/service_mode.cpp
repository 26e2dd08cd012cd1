#include "check/service_mode.hpp"

#include <iostream>

#include "check/monitoring_line.hpp"
#include "check/service_query.hpp"

namespace vellorin::check {

int runServiceMode(const CheckOptions& options) {
  const auto url = parseServiceUrl(options.serviceUrl);  // checked with the arguments
  const ServiceAnswer answer = askService(*url);
  // The service's own answers, read back into the verdict that gave them.
  const ExitStatus status = exitStatusOf(answer.status == unsigned(CheckResult::healthy().status)   ? NodeVerdict::inService
                                         : answer.status == unsigned(CheckResult::drained().status) ? NodeVerdict::drained
                                                                                                     : NodeVerdict::outOfService);
  const std::string text =
      answer.status ? "vellorin at " + options.serviceUrl + " answered " + std::to_string(*answer.status)
                    : "no answer from vellorin at " + options.serviceUrl + ": " + answer.failure;
  std::cout << monitoringLine(status, text, answer.elapsed) << '\n';
  // Docker reserves 2 in a health check: there anything but 200 is 1.
  if (options.healthcheckStatuses && status != exitOk) return exitUnhealthy;
  return status;
}

}  // namespace vellorin::check
