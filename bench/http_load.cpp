// HTTP load generator for the service: keeps C requests in flight from one
// epoll thread, each on a fresh TCP connection (the service closes every
// connection after its answer), for a fixed time or count. Every response is
// read to the end of the stream and checked; anything but the expected
// status line and body is counted under what went wrong, never dropped.
// Exits 1 when anything went wrong (a "503 FAIL" answer is not wrong).
//
//   vellorin-bench-http-load --connections C (--seconds S | --requests N)
//                            [--port P] [--expect 200|503] [--watch PID] [--samples FILE]
//
// With --watch PID it also reads that process's CPU time (utime+stime)
// around the window and its resident memory, threads and descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "measure_common.hpp"
#include "process_watch.hpp"

namespace {

constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: vellorin-bench\r\n\r\n";
// A whole, well-formed "503 FAIL" where "200 OK" was expected: the service's
// answer when the server left a variable out of the status rows (it does
// now and then under concurrent status queries). Counted apart from errors.
constexpr std::string_view failAnswer = "503 FAIL";
// A response that has not ended by then is counted as timed out.
constexpr auto responseLimit = std::chrono::seconds(5);

// The watched process's processor time between two readings, in seconds.
double cpuSeconds(const vellorin::testing::ProcessFigures& before, const vellorin::testing::ProcessFigures& after) {
  return static_cast<double>(after.cpuMs - before.cpuMs) / 1e3;
}
double systemCpuSeconds(const vellorin::testing::ProcessFigures& before, const vellorin::testing::ProcessFigures& after) {
  return static_cast<double>(after.systemCpuMs - before.systemCpuMs) / 1e3;
}

struct Settings {
  int connections = 1;
  double seconds = 0;
  long requests = 0;
  int port = 9200;
  int expect = 200;
  int watch = 0;
  std::string samples;  // a file to append every latency to
};

struct Tally {
  long ok = 0;
  long failAnswers = 0;                  // well-formed 503 FAIL where 200 OK was expected
  std::map<std::string, long> problems;  // what went wrong -> how often
  std::vector<double> latencies;         // of every finished exchange, right or wrong
};

struct Exchange {
  int fd = -1;
  bool sent = false;
  bench::Clock::time_point started;
  std::string received;
};

class Generator {
 public:
  explicit Generator(const Settings& settings) : settings_(settings), slots_(static_cast<std::size_t>(settings.connections)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    expectedBody_ = settings.expect == 200 ? "OK\n" : "FAIL\n";
    expectedStatus_ = settings.expect == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable";
  }
  ~Generator() { close(epoll_); }

  Tally run() {
    const auto started = bench::Clock::now();
    deadline_ = started + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(settings_.seconds));
    for (std::size_t i = 0; i < slots_.size(); ++i) startNext(i);
    std::vector<epoll_event> events(slots_.size() + 1);
    auto nextLook = started;
    while (inFlight_ > 0) {
      const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < ready; ++e) step(events[static_cast<std::size_t>(e)].data.u64);
      if (bench::Clock::now() >= nextLook) {
        nextLook += std::chrono::milliseconds(100);
        expireStale();
        if (settings_.watch) peakResidentKiB_ = std::max(peakResidentKiB_, vellorin::testing::readProcessFigures(settings_.watch).residentKb);
      }
    }
    elapsed_ = std::chrono::duration<double>(bench::Clock::now() - started).count();
    return std::move(tally_);
  }
  double elapsed() const { return elapsed_; }
  long peakResidentKiB() const { return peakResidentKiB_; }

 private:
  bool mayStart() {
    if (settings_.requests > 0) return started_ < settings_.requests;
    return bench::Clock::now() < deadline_;
  }

  void startNext(std::size_t slot) {
    while (mayStart()) {
      ++started_;
      Exchange& exchange = slots_[slot];
      exchange = Exchange{};
      exchange.started = bench::Clock::now();
      exchange.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (exchange.fd < 0 ||
          (connect(exchange.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
        finish(slot, std::string("connect: ") + std::strerror(errno), false);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      event.data.u64 = slot;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, exchange.fd, &event);
      ++inFlight_;
      return;
    }
  }

  void step(std::size_t slot) {
    Exchange& exchange = slots_[slot];
    if (!exchange.sent) {
      const ssize_t n = send(exchange.fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return;
      if (n != static_cast<ssize_t>(request.size())) return done(slot, std::string("send: ") + std::strerror(errno));
      exchange.sent = true;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = slot;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, exchange.fd, &event);
    }
    char buffer[1024];
    for (;;) {
      const ssize_t n = recv(exchange.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        exchange.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) return done(slot, std::string("recv: ") + std::strerror(errno));
      return done(slot, verdict(exchange.received));
    }
  }

  // Empty when the response is whole and the expected one.
  std::string verdict(const std::string& response) const {
    const auto headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos) return response.empty() ? "closed without a response" : "short read (head)";
    const auto lineEnd = response.find("\r\n");
    const std::string statusLine = response.substr(0, lineEnd);
    const std::string body = response.substr(headEnd + 4);
    const auto lengthAt = response.find("\r\nContent-Length: ");
    if (lengthAt == std::string::npos || lengthAt > headEnd) return "no Content-Length";
    if (std::strtoul(response.c_str() + lengthAt + 18, nullptr, 10) != body.size()) return "short read (body)";
    if (statusLine == expectedStatus_ && body == expectedBody_) return {};
    if (statusLine == "HTTP/1.1 503 Service Unavailable" && body == "FAIL\n") return std::string(failAnswer);
    if (statusLine != expectedStatus_) return "status: " + statusLine;
    return "body: " + body;
  }

  void done(std::size_t slot, const std::string& problem) {
    close(std::exchange(slots_[slot].fd, -1));
    --inFlight_;
    finish(slot, problem, true);
    startNext(slot);
  }

  void finish(std::size_t slot, const std::string& problem, bool timed) {
    if (timed) tally_.latencies.push_back(bench::microseconds(bench::Clock::now() - slots_[slot].started));
    if (problem.empty()) ++tally_.ok;
    else if (problem == failAnswer) ++tally_.failAnswers;
    else ++tally_.problems[problem];
  }

  void expireStale() {
    const auto now = bench::Clock::now();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot)
      if (slots_[slot].fd >= 0 && now - slots_[slot].started > responseLimit) done(slot, "timed out");
  }

  const Settings& settings_;
  std::vector<Exchange> slots_;
  int epoll_ = -1;
  long started_ = 0;
  long inFlight_ = 0;
  bench::Clock::time_point deadline_;
  double elapsed_ = 0;
  long peakResidentKiB_ = 0;
  std::string expectedBody_;
  std::string expectedStatus_;
  Tally tally_;
};

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--connections") settings.connections = std::atoi(value);
    else if (flag == "--seconds") settings.seconds = std::atof(value);
    else if (flag == "--requests") settings.requests = std::atol(value);
    else if (flag == "--port") settings.port = std::atoi(value);
    else if (flag == "--expect") settings.expect = std::atoi(value);
    else if (flag == "--watch") settings.watch = std::atoi(value);
    else if (flag == "--samples") settings.samples = value;
    else return false;
  }
  return argc % 2 == 1 && settings.connections > 0 && (settings.seconds > 0) != (settings.requests > 0) &&
         (settings.expect == 200 || settings.expect == 503);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::cerr << "usage: vellorin-bench-http-load --connections C (--seconds S | --requests N) [--port P] "
                 "[--expect 200|503] [--watch PID] [--samples FILE]\n";
    return 2;
  }
  const vellorin::testing::ProcessFigures before = settings.watch ? vellorin::testing::readProcessFigures(settings.watch) : vellorin::testing::ProcessFigures{};
  Generator generator(settings);
  const double ownBefore = bench::ownCpuSeconds();
  Tally tally = generator.run();
  const double ownCpu = bench::ownCpuSeconds() - ownBefore;
  const vellorin::testing::ProcessFigures after = settings.watch ? vellorin::testing::readProcessFigures(settings.watch) : vellorin::testing::ProcessFigures{};

  long problems = 0;
  for (const auto& [what, count] : tally.problems) problems += count;
  // Throughput counts every whole answer, as the floor counts every check.
  const auto answered = static_cast<double>(tally.ok + tally.failAnswers);
  bench::emit("connections", settings.connections);
  bench::emit("seconds", generator.elapsed());
  bench::emit("requests", tally.ok + tally.failAnswers + problems);
  bench::emit("ok", tally.ok);
  bench::emit("fail_answers", tally.failAnswers);
  bench::emit("problems", problems);
  for (const auto& [what, count] : tally.problems) bench::emit("problem", std::to_string(count) + " x " + what);
  bench::emit("per_second", answered / generator.elapsed());
  bench::appendSamples(settings.samples, tally.latencies);
  bench::emit("own_cpu_seconds", ownCpu);
  bench::emit("p50_us", bench::percentile(tally.latencies, 50));
  bench::emit("p99_us", bench::percentile(tally.latencies, 99));
  bench::emit("own_cpu_us_per_request", tally.ok + tally.failAnswers + problems > 0 ? ownCpu * 1e6 / static_cast<double>(tally.ok + tally.failAnswers + problems) : 0);
  if (settings.watch) {
    const double total = static_cast<double>(tally.ok + tally.failAnswers + problems);
    bench::emit("service_cpu_seconds", cpuSeconds(before, after));
    bench::emit("service_system_seconds", systemCpuSeconds(before, after));
    bench::emit("service_cpu_us_per_request", total > 0 ? cpuSeconds(before, after) * 1e6 / total : 0);
    bench::emit("service_system_us_per_request", total > 0 ? systemCpuSeconds(before, after) * 1e6 / total : 0);
    bench::emit("service_peak_rss_kib", std::max(generator.peakResidentKiB(), after.residentKb));
  }
  return problems == 0 ? 0 : 1;
}
