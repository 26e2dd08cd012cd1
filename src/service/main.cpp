#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "log/log.hpp"
#include "loop/time_limits.hpp"
#include "probe/connection_options.hpp"
#include "probe/galera_check.hpp"
#include "service/listener.hpp"
#include "service/settings.hpp"

namespace {

// Every client and every check holds descriptors; take all the system allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  using namespace vellorin;
  // A peer that goes away must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  tzset();
  initialiseDatabaseLibrary();
  // A library that refuses an option would fail every check before it
  // connects, with nothing to show why: say so once, and stop.
  if (const auto refusal = connectionOptionsRefusal()) {
    logLine(*refusal);
    return 1;
  }

  const ConnectionSettings settings = settingsFromEnvironment();
  logLine("starting vellorin on :9200");

  boost::asio::io_context loop{1};
  // The listener keeps this loop running for ever.
  TimeLimits::of(loop.get_executor()).keepTimerWhileIdle();
  auto listener = openListener(servicePort);
  if (auto* failure = std::get_if<std::string>(&listener)) {
    logLine(*failure);
    return 1;
  }
  boost::asio::co_spawn(loop, acceptClients(std::get<UniqueFd>(listener), settings),
                        [](std::exception_ptr, std::string failure) {
                          logLine(failure.empty() ? "accept loop ended" : failure);
                          // Checks in flight are abandoned: the listener is gone.
                          std::exit(1);
                        });
  loop.run();
  return 1;
}
