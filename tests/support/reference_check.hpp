// The reference check: the database work of one check (a fresh connection
// with login, COM_PING and COM_QUIT, then a fresh connection with login, the
// status query, its rows and COM_QUIT) done by plain Connector/C calls in
// the calling thread, with the service's own connection options and nothing
// around it: no HTTP, no event loop. It drives the same nonblocking calls as
// the service, each wait being one poll(2) on the library's socket, so the
// library and the server do the same work for it as for the service.
//
// The benchmark's floor measures it; the reliability tests use it to learn
// what the server itself answers under a given concurrency.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "probe/galera_check.hpp"

namespace vellorin::testing {

enum class ReferenceVerdict {
  healthy,       // all three variables there, with the healthy values
  stateLeftOut,  // the server left wsrep_local_state_comment out of the rows, and only that
  unhealthy,     // any other reason the service would answer 503 from the rows
  failed,        // a login, ping or query that failed, or rows that broke off
};

struct ReferenceAnswer {
  ReferenceVerdict verdict;
  std::string failure;  // the library's error text when the check failed
};

// One check; call mysql_library_init first, and mysql_thread_init in each thread.
ReferenceAnswer referenceCheck(const ConnectionSettings& settings);

struct ReferenceRunOptions {
  ConnectionSettings settings;
  int workers = 1;                            // threads checking at once
  std::chrono::duration<double> duration{0};  // how long they check ...
  long checks = 0;                            // ... or how many checks they make between them
  bool keepLatencies = false;
};

struct ReferenceReport {
  long healthy = 0;
  long stateLeftOut = 0;
  long unhealthy = 0;
  long failed = 0;
  std::string firstFailure;          // the error text of the first failed check
  std::vector<double> latenciesUs;   // every check's, when kept
  double seconds = 0;                // from the workers' start to the last one's end
  double cpuSeconds = 0;             // this process's processor time meanwhile, user and system
  double systemCpuSeconds = 0;       // the part of it in the kernel

  long answered() const { return healthy + stateLeftOut + unhealthy; }  // the checks that read the rows
  long total() const { return answered() + failed; }
};

// Runs checks from `workers` threads that start together, for the duration
// or until the count is made.
ReferenceReport runReferenceChecks(const ReferenceRunOptions& options);

}  // namespace vellorin::testing
