// What the service and its database server hold with no request in flight,
// and whether a scenario gave all of it back; the scenarios' shared switches.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "load_client.hpp"
#include "process_watch.hpp"
#include "service_process.hpp"

namespace vellorin::testing {

// VELLORIN_LONG=1 (any value but empty or 0) selects the long form.
bool longRun();
template <class T>
T bounded(T shortForm, T longForm) {
  return longRun() ? longForm : shortForm;
}

// What the heap may hold beyond its idle size once a load is over. A burst
// leaves 4 to 10 MiB of freed pages behind unless they are given back, and
// 0.6 to 1.1 MiB even when they are: pages that a block still in use keeps,
// and the event loop's per-socket state, kept at its high-water mark.
inline constexpr long heapSlackKb = 2048;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator keeps freed memory in quarantine.
inline constexpr bool heapGivenBack = false;
#else
inline constexpr bool heapGivenBack = true;
#endif

struct Footprint {
  long threads = 0;
  long descriptors = 0;
  long serverConnections = 0;  // the server's Threads_connected, counting the connection that reads it
  long heapKb = 0;
};

// The server's connection count, read by a connection of its own.
using ServerConnections = std::function<long()>;

// Asks once, waits until the service's descriptors have settled, and reads
// the footprint.
Footprint idleFootprint(ServiceProcess& service, const ServerConnections& serverConnections);

// Waits up to `within` for the service and the server to be back at `idle`,
// then checks every figure (a GoogleTest failure for each that is not).
void expectBackToIdle(ServiceProcess& service, const Footprint& idle, const ServerConnections& serverConnections,
                      std::chrono::seconds within = std::chrono::seconds(20));

// Waits up to `within` for the heap to be back near its idle size: the
// service gives the pages of a burst of checks back once it is quiet. Not
// after thousands of connections held at once: the event loop keeps each
// one's small state for reuse, and those blocks pin the pages they sit in.
void expectHeapGivenBack(ServiceProcess& service, const Footprint& idle,
                         std::chrono::seconds within = std::chrono::seconds(10));

// Asks until the answer is `wanted` (for up to `within`), then checks that
// the next few are too.
void expectSettlesAt(const ServiceProcess& service, AnswerKind wanted, std::chrono::seconds within);
void expectHealthyAgain(const ServiceProcess& service, std::chrono::seconds within);

// One line of figures for the test log and the XML report.
void reportFigures(const std::string& scenario, const LoadReport& load, const ProcessFigures& peak);

}  // namespace vellorin::testing
