// Time from exec to the first answered request: starts the service, asks it
// over and over (a fresh connection every 100 µs until one is accepted) and
// stops the clock when the first whole response has arrived. Repeated, with
// the service killed in between.
//
//   vellorin-bench-first-answer --binary PATH [--runs K] [--port P]
// The service's settings come from this program's environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "measure_common.hpp"

namespace {

constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

// One exchange; the whole response, or empty when nothing listens yet.
std::string ask(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[1024];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int runs = 5, port = 9200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else if (flag == "--port") port = std::atoi(argv[i + 1]);
  }
  if (binary.empty() || runs <= 0) {
    std::cerr << "usage: vellorin-bench-first-answer --binary PATH [--runs K] [--port P]\n";
    return 2;
  }
  std::vector<double> times;
  int wrong = 0;
  for (int run = 0; run < runs; ++run) {
    const auto started = bench::Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string response;
    const auto giveUp = started + std::chrono::seconds(5);
    while ((response = ask(port)).empty() && bench::Clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto answered = bench::Clock::now();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (response.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
      ++wrong;
      continue;
    }
    times.push_back(bench::microseconds(answered - started));
  }
  bench::emit("runs", runs);
  bench::emit("wrong", wrong);
  bench::emit("min_ms", times.empty() ? 0 : bench::percentile(times, 0) / 1000);
  bench::emit("median_ms", bench::percentile(times, 50) / 1000);
  bench::emit("max_ms", bench::percentile(times, 100) / 1000);
  return wrong == 0 ? 0 : 1;
}
