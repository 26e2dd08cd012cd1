#pragma once

namespace vellorin {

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

}  // namespace vellorin
