#include "check/node_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>

#include "check/json_report.hpp"
#include "check/monitoring_line.hpp"
#include "probe/connection_options.hpp"
#include "probe/settings.hpp"

namespace vellorin::check {

void prepareDatabaseLibrary() { initialiseDatabaseLibrary(); }

std::optional<EnvironmentSettings> settingsOrUnknown(bool json) {
  auto fromEnvironment = settingsFromEnvironment();
  if (auto* taken = std::get_if<EnvironmentSettings>(&fromEnvironment)) return std::move(*taken);
  const std::string& refusal = std::get<std::string>(fromEnvironment);
  if (json) {
    std::cout << "{\"status\":null,\"healthy\":false,\"summary\":" << jsonString(refusal) << "}" << std::endl;
  } else {
    std::cout << monitoringLine(exitUnknown, refusal, {}) << std::endl;
  }
  return std::nullopt;
}

CheckRecord checkNode(const ConnectionSettings& settings) {
  CheckRecord record;
  // The service refuses to start on such a library: nothing would answer 200.
  record.settingsRefusal = connectionOptionsRefusal();
  if (record.settingsRefusal) return record;
  const auto start = Clock::now();
  boost::asio::io_context loop{1};
  RecordingObserver observer(record);
  boost::asio::co_spawn(loop, runGaleraCheck(settings, observer), [&](std::exception_ptr failure, NodeVerdict verdict) {
    record.verdict = failure ? NodeVerdict::outOfService : verdict;
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      record.exception = error.what();
    } catch (...) {
      record.exception = "an unknown exception";
    }
  });
  loop.run();
  record.elapsed = Clock::now() - start;
  return record;
}

}  // namespace vellorin::check
