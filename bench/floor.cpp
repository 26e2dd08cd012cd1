// The floor: exactly the database work of one check, done by the reference
// check (tests/support/reference_check.hpp) from C threads for a fixed time
// or count, with nothing else around it: no HTTP, no event loop. It drives
// the same nonblocking Connector/C calls with the same connection options as
// the service, each wait being one poll(2) in the calling thread: the same
// library code and the same reads and writes, with the cheapest wait there
// is. (The blocking API would not be cheaper: it does the same reads behind
// its own poll(2), and sleeps after every connect(2).) So what the service
// spends beyond this is what the service adds. Concurrency comes from threads.
//
//   vellorin-bench-floor --socket PATH [--user U] [--password P]
//                        --workers C (--seconds S | --checks N) [--samples FILE]
//
// Prints key=value lines: checks, per second, latency percentiles, the
// process's own CPU time per check (getrusage) and how the answers came out.
#include <mysql.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "measure_common.hpp"
#include "reference_check.hpp"

namespace {

using vellorin::testing::ReferenceRunOptions;

bool parse(int argc, char** argv, ReferenceRunOptions& options, std::string& samples) {
  double seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--socket") options.settings.socketPath = value;
    else if (flag == "--user") options.settings.user = value;
    else if (flag == "--password") options.settings.password = value;
    else if (flag == "--workers") options.workers = std::atoi(value);
    else if (flag == "--seconds") seconds = std::atof(value);
    else if (flag == "--checks") options.checks = std::atol(value);
    else if (flag == "--samples") samples = value;
    else return false;
  }
  options.duration = std::chrono::duration<double>(seconds);
  return argc % 2 == 1 && !options.settings.socketPath.empty() && options.workers > 0 &&
         (seconds > 0) != (options.checks > 0);
}

}  // namespace

int main(int argc, char** argv) {
  ReferenceRunOptions options;
  options.settings.socketPath.clear();  // given on the command line
  options.keepLatencies = true;
  std::string samples;
  if (!parse(argc, argv, options, samples)) {
    std::cerr << "usage: vellorin-bench-floor --socket PATH [--user U] [--password P] --workers C (--seconds S | --checks N) "
                 "[--samples FILE]\n";
    return 2;
  }
  auto report = vellorin::testing::runReferenceChecks(options);
  const auto checks = static_cast<double>(report.total());
  bench::emit("workers", options.workers);
  bench::emit("seconds", report.seconds);
  bench::emit("checks", report.total());
  bench::emit("healthy", report.healthy);
  bench::emit("state_left_out", report.stateLeftOut);
  bench::emit("unhealthy", report.unhealthy);
  bench::emit("failed", report.failed);
  if (report.failed > 0) bench::emit("first_failure", report.firstFailure);
  bench::emit("per_second", checks / report.seconds);
  bench::emit("p50_us", bench::percentile(report.latenciesUs, 50));
  bench::emit("p99_us", bench::percentile(report.latenciesUs, 99));
  bench::appendSamples(samples, report.latenciesUs);
  bench::emit("cpu_seconds", report.cpuSeconds);
  bench::emit("system_seconds", report.systemCpuSeconds);
  bench::emit("cpu_us_per_check", checks > 0 ? report.cpuSeconds * 1e6 / checks : 0);
  bench::emit("system_us_per_check", checks > 0 ? report.systemCpuSeconds * 1e6 / checks : 0);
  mysql_library_end();
  return 0;
}
