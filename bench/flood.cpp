// The time of a load balancer's check, one at a time, first alone and then
// through a flood: clients that send nothing (or, with --slow, a byte now
// and then, never a whole request) from eight loopback addresses, twice as
// many as the service has descriptors for, kept up by connecting anew as
// the service closes them. Then what the service holds once the flood is
// gone.
//
//   vellorin-bench-flood --watch PID --clients N --checks K [--slow]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "answer.hpp"
#include "measure_common.hpp"
#include "process_watch.hpp"
#include "service_process.hpp"
#include "slow_clients.hpp"

namespace {

using namespace std::chrono_literals;
namespace testing = vellorin::testing;

const std::string checkRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
struct Timed {
  std::vector<double> microseconds;
  long wrong = 0;  // anything but a whole 200
};

// `checks` requests in turn; between two, `between` (a flood's next step).
template <class Between>
Timed timeChecks(long checks, Between between) {
  Timed timed;
  for (long i = 0; i < checks; ++i) {
    const auto start = bench::Clock::now();
    const testing::HttpExchange answer = testing::exchange(checkRequest, {.timeout = 30s});
    timed.microseconds.push_back(bench::microseconds(bench::Clock::now() - start));
    if (testing::judgeAnswer(answer.received, answer.reset) != testing::AnswerKind::healthy) ++timed.wrong;
    between();
  }
  return timed;
}

// Waits until the service holds `wanted` descriptors or fewer, for at most `limit`.
testing::ProcessFigures settle(int pid, long wanted, std::chrono::seconds limit) {
  const auto deadline = bench::Clock::now() + limit;
  testing::ProcessFigures figures = testing::readProcessFigures(pid);
  while (figures.descriptors > wanted && bench::Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    figures = testing::readProcessFigures(pid);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0;
  long clients = 0, checks = 0;
  bool slow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--slow") slow = true;
    else if (i + 1 < argc && flag == "--watch") pid = std::atoi(argv[++i]);
    else if (i + 1 < argc && flag == "--clients") clients = std::atol(argv[++i]);
    else if (i + 1 < argc && flag == "--checks") checks = std::atol(argv[++i]);
  }
  if (pid <= 0 || clients <= 0 || checks <= 0) {
    std::cerr << "usage: vellorin-bench-flood --watch PID --clients N --checks K [--slow]\n";
    return 2;
  }
  testing::raiseOwnFileLimit();
  const testing::ProcessFigures idle = testing::readProcessFigures(pid);
  Timed alone = timeChecks(checks, [] {});
  Timed flooded;
  testing::ProcessFigures during{};
  {
    std::vector<std::string> sources;
    for (int host = 2; host <= 9; ++host) sources.push_back("127.0.0." + std::to_string(host));
    testing::SlowClients flood(static_cast<std::size_t>(clients), testing::unfinishedRequest, sources);
    std::this_thread::sleep_for(200ms);
    during = testing::readProcessFigures(pid);
    flooded = timeChecks(checks, [&flood, slow] {
      if (slow) flood.drip(false);
      flood.drip(true, slow);  // as many new clients as the service closed
    });
  }
  const testing::ProcessFigures after = settle(pid, idle.descriptors, 30s);
  std::this_thread::sleep_for(2500ms);  // the service gives freed heap back after a quiet second
  const testing::ProcessFigures settled = testing::readProcessFigures(pid);

  bench::emit("alone_p50_us", bench::percentile(alone.microseconds, 50));
  bench::emit("alone_p99_us", bench::percentile(alone.microseconds, 99));
  bench::emit("flooded_p50_us", bench::percentile(flooded.microseconds, 50));
  bench::emit("flooded_p99_us", bench::percentile(flooded.microseconds, 99));
  bench::emit("flooded_max_us", bench::percentile(flooded.microseconds, 100));
  bench::emit("wrong_answers", alone.wrong + flooded.wrong);
  bench::emit("descriptors_idle", idle.descriptors);
  bench::emit("descriptors_during", during.descriptors);
  bench::emit("descriptors_after", after.descriptors);
  bench::emit("idle_rss_kib", idle.residentKb);
  bench::emit("during_rss_kib", during.residentKb);
  bench::emit("after_rss_kib", settled.residentKb);
  const bool whole = alone.wrong + flooded.wrong == 0 && after.descriptors == idle.descriptors;
  if (!whole) bench::emit("problem", "wrong answers, or descriptors not back to idle");
  return whole ? 0 : 1;
}
