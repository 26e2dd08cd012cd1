// vellorin-check: why a node is in or out of the pool, as the service
// judges it, for operators, monitoring systems and images without a shell.
#include <csignal>
#include <iostream>

#include "check/arguments.hpp"
#include "check/direct_mode.hpp"
#include "check/monitoring_line.hpp"
#include "check/service_mode.hpp"

int main(int argc, char** argv) {
  using namespace vellorin::check;
  std::signal(SIGPIPE, SIG_IGN);
  const auto parsed = parseArguments(argc, argv);
  if (std::holds_alternative<ShowHelp>(parsed)) {
    std::cout << usageLine << '\n';
    return exitOk;
  }
  if (const auto* bad = std::get_if<BadUsage>(&parsed)) {
    std::cerr << usageLine << " (" << bad->reason << ")\n";
    return exitUnknown;
  }
  const auto& options = std::get<CheckOptions>(parsed);
  switch (options.mode) {
    case CheckOptions::Mode::service:
      return runServiceMode(options);
    case CheckOptions::Mode::follow:
      return runFollowMode(options);
    case CheckOptions::Mode::direct:
      break;
  }
  return runDirectMode(options);
}
