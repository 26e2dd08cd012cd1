#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "exit/exit_status.hpp"
#include "log/log.hpp"
#include "probe/connection_options.hpp"
#include "probe/galera_check.hpp"
#include "probe/settings.hpp"
#include "service/listener.hpp"

namespace {

// Ends the process at once; checks in flight are abandoned. The action is
// already back to the default (SA_RESETHAND) and the signal is not blocked
// here (SA_NODEFER), so re-raising it kills the process and its parent sees
// "killed by SIGTERM" as always (systemd counts that a clean stop, where
// status 143 would fail the unit). As PID 1 of a PID namespace, the first
// process of a container, the kernel drops a signal left to its default
// action, so there it exits at once with the status a shell reports (not
// raising first: under qemu-user the emulator would wait for that dropped
// signal for ever).
void endOnTerminationSignal(int signal) {
  if (getpid() != 1) raise(signal);
  _exit(128 + signal);
}

// A signal ignored on entry stays ignored, as a shell expects of a job it
// started in the background.
void endOnTerminationSignals() {
  for (const int signal : {SIGTERM, SIGINT}) {
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = endOnTerminationSignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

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
  endOnTerminationSignals();
  // A peer that goes away must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  tzset();
  initialiseDatabaseLibrary();
  // A library that refuses an option would fail every check before it
  // connects, with nothing to show why: say so once, and stop.
  if (const Outcome<> usable = connectionOptionsUsable(); !usable) {
    logLine(usable.failure().text);
    return cannotRunAsSet;
  }

  const Outcome<EnvironmentSettings> fromEnvironment = settingsFromEnvironment();
  if (!fromEnvironment) {
    logLine(fromEnvironment.failure().text);
    return cannotRunAsSet;
  }
  const ConnectionSettings& settings = fromEnvironment->settings;
  logLine("starting vellorin on :9200");

  boost::asio::io_context loop{1};
  const Outcome<UniqueFd> listener = openListener(servicePort);
  if (!listener) {
    logLine(listener.failure().text);
    return listenerFailed;
  }
  boost::asio::co_spawn(loop, acceptClients(*listener, settings),
                        [](std::exception_ptr escaped, const Failure& failure) {
                          if (escaped) {
                            logEscapedException("accept loop ended: ", escaped);
                          } else {
                            logLine(failure.text);
                          }
                          // Checks in flight are abandoned: the listener is gone.
                          std::exit(listenerFailed);
                        });
  loop.run();
  return listenerFailed;
}
