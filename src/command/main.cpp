// vellorin-check: why a node is in or out of the pool, as the service
// judges it, for operators, monitoring systems and images without a shell.
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <sstream>

#include "command/arguments.hpp"
#include "command/formatting.hpp"
#include "command/modes.hpp"
#include "command/monitoring_line.hpp"
#include "exit/exit_status.hpp"

namespace {

using namespace vellorin;
using namespace vellorin::command;

// What SIGALRM writes and exits with: made before the timer starts, since
// a handler may do no more than write(2) and _exit(2).
std::string timedOutLine;
int timedOutStatus = exitUnknown;

extern "C" void onTimeout(int) {
  if (write(STDOUT_FILENO, timedOutLine.data(), timedOutLine.size()) < 0) {
    // Nothing left to tell it to.
  }
  _exit(timedOutStatus);
}

int runMode(const CheckOptions& options) {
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

// "10", "0.3", "1.25": seconds as an operator writes them.
std::string secondsWritten(std::chrono::milliseconds limit) {
  std::string text = decimalDuration(limit, DurationUnit::seconds, 3);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// The whole run under a timer signal: it cuts off whatever blocks, the
// database client's loop and the resolver alike, with no thread to ask.
// The report is held back until the run is over and the timer off, so
// that the output is the report or the timed-out line, never a part of one
// and the other.
int runWithin(std::chrono::milliseconds limit, const CheckOptions& options) {
  const std::string text = "timed out after " + secondsWritten(limit) + " s";
  timedOutLine = unjudgedAnswer(options.json, text) + '\n';
  timedOutStatus = options.healthcheckStatuses ? healthcheckExitStatus(exitUnknown) : exitUnknown;
  struct sigaction action {};
  action.sa_handler = onTimeout;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);

  std::ostringstream report;
  std::streambuf* const terminal = std::cout.rdbuf(report.rdbuf());
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setitimer(ITIMER_REAL, &timer, nullptr);
  const int status = runMode(options);
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  std::cout.rdbuf(terminal);
  std::cout << report.str() << std::flush;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Outcome<CommandLine> parsed = parseArguments(argc, argv);
  if (!parsed) {
    // Monitoring systems show standard output, and the arguments, --json
    // among them, are not to be trusted here: the plain line, always.
    const std::string& reason = parsed.failure().text;
    std::cout << monitoringLine(exitUnknown, reason, std::nullopt) << '\n';
    std::cerr << usageLine << " (" << oneLineText(reason) << ")\n";
    return exitUnknown;
  }
  if (std::holds_alternative<ShowHelp>(*parsed)) {
    std::cout << helpText();
    return exitOk;
  }
  if (std::holds_alternative<ShowVersion>(*parsed)) {
    std::cout << versionText() << '\n';
    return exitOk;
  }
  const auto& options = std::get<CheckOptions>(*parsed);
  if (options.timeout) return runWithin(*options.timeout, options);
  return runMode(options);
}
