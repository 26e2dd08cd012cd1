#pragma once

#include <string>

#include "outcome/outcome.hpp"

namespace vellorin {

// Every exit status of both programs, and what each outcome maps to.

// How the service ends by itself; a signal from outside ends it otherwise.
enum ServiceExit : int {
  // The port could not be opened, or the listener failed for good: another
  // start may find the port free (systemd starts it again).
  listenerFailed = 1,
  // Refused at start-up: a setting it cannot take, or a database library
  // that cannot work as it must. Starting again would change nothing, so
  // the unit names it in RestartPreventExitStatus (sysexits' EX_CONFIG).
  cannotRunAsSet = 78,
};

// vellorin-check's, as monitoring plugins give them (keepalived and
// Kubernetes exec probes count every one but 0 a failure).
enum ExitStatus : int { exitOk = 0, exitWarning = 1, exitCritical = 2, exitUnknown = 3 };

// What vellorin-check found the node to be, as far as its exit status tells.
enum class NodeStanding {
  inPool,        // the service answers 200
  outOnPurpose,  // drained, or out on purpose or on its way back, or lagging: no page
  fault,         // out for anything else
  notJudged,     // no check could run: a setting or the library refused
};
ExitStatus exitStatusOf(NodeStanding standing);

// --service: the service's answer is all there is to go by: 200 in the
// pool, 404 drained on purpose, anything else (or nothing) out.
ExitStatus exitStatusOfAnswer(const Outcome<unsigned>& httpStatus);

// Docker reserves 2 in a HEALTHCHECK and the image has no shell to map it:
// with --healthcheck, 1 for anything but OK.
int healthcheckExitStatus(ExitStatus status);

// The exit status section of vellorin-check's --help.
std::string exitStatusHelp();

}  // namespace vellorin
