// The service's own check without HTTP: checkGaleraOnce, the code vellorin
// runs for every request, called by C coroutines at once on one event loop
// in this process, for a fixed time. Beside the floor it shows what
// vellorin's database side costs; beside vellorin under HTTP load, what
// the HTTP side does.
//
//   vellorin-bench-check-loop --socket PATH --workers C --seconds S [--samples FILE]
//
// Prints key=value lines as the floor does: checks, per second, latency
// percentiles, the process's CPU time per check (getrusage), 503 answers.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "measure_common.hpp"
#include "probe/galera_check.hpp"

namespace {

double cpuSeconds(const rusage& usage, bool systemOnly) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_stime) + (systemOnly ? 0 : seconds(usage.ru_utime));
}

}  // namespace

int main(int argc, char** argv) {
  vellorin::ConnectionSettings settings;
  int workers = 1;
  double seconds = 0;
  std::string samples;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--socket") settings.socketPath = value;
    else if (flag == "--workers") workers = std::atoi(value);
    else if (flag == "--seconds") seconds = std::atof(value);
    else if (flag == "--samples") samples = value;
  }
  if (settings.socketPath.empty() || workers < 1 || seconds <= 0) {
    std::cerr << "usage: vellorin-bench-check-loop --socket PATH --workers C --seconds S [--samples FILE]\n";
    return 2;
  }
  vellorin::initialiseDatabaseLibrary();

  boost::asio::io_context loop{1};
  std::vector<double> latencies;
  long unhealthy = 0;
  const auto deadline = bench::Clock::now() + std::chrono::duration_cast<bench::Clock::duration>(
                                                  std::chrono::duration<double>(seconds));
  for (int w = 0; w < workers; ++w) {
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
          while (bench::Clock::now() < deadline) {
            const auto started = bench::Clock::now();
            const vellorin::CheckResult result = co_await vellorin::checkGaleraOnce(settings);
            latencies.push_back(bench::microseconds(bench::Clock::now() - started));
            if (result.status != 200) ++unhealthy;
          }
        },
        boost::asio::detached);
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = bench::Clock::now();
  loop.run();
  const double elapsed = std::chrono::duration<double>(bench::Clock::now() - started).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double cpu = cpuSeconds(after, false) - cpuSeconds(before, false);
  const double system = cpuSeconds(after, true) - cpuSeconds(before, true);

  const auto checks = static_cast<double>(latencies.size());
  bench::emit("workers", workers);
  bench::emit("seconds", elapsed);
  bench::emit("checks", latencies.size());
  bench::emit("unhealthy", unhealthy);
  bench::emit("per_second", checks / elapsed);
  bench::appendSamples(samples, latencies);
  bench::emit("p50_us", bench::percentile(latencies, 50));
  bench::emit("p99_us", bench::percentile(latencies, 99));
  bench::emit("cpu_seconds", cpu);
  bench::emit("system_seconds", system);
  bench::emit("cpu_us_per_check", checks > 0 ? cpu * 1e6 / checks : 0);
  bench::emit("system_us_per_check", checks > 0 ? system * 1e6 / checks : 0);
  return 0;
}
