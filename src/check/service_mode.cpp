#include "check/service_mode.hpp"

#include <iostream>

#include "check/monitoring_line.hpp"
#include "check/service_query.hpp"

namespace vellorin::check {

int runServiceMode(const CheckOptions& options) {
  const auto url = parseServiceUrl(options.serviceUrl);  // checked with the arguments
  const ServiceAnswer answer = askService(*url);
  const bool healthy = answer.status == 200u;
  const std::string text =
      answer.status ? "vellorin at " + options.serviceUrl + " answered " + std::to_string(*answer.status)
                    : "no answer from vellorin at " + options.serviceUrl + ": " + answer.failure;
  std::cout << monitoringLine(healthy, text, answer.elapsed) << '\n';
  if (healthy) return exitOk;
  return options.healthcheckStatuses ? exitUnhealthy : exitCritical;
}

}  // namespace vellorin::check
