// Holds N idle client connections open to the service (connected, nothing
// sent) and reads what they cost it in resident memory; then closes them and
// checks that its descriptors come back to where they were.
//
//   vellorin-bench-idle-hold --watch PID --connections N [--port P]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "measure_common.hpp"
#include "process_watch.hpp"

namespace {

// Waits until the service holds `wanted` descriptors, for at most `limit`.
vellorin::testing::ProcessFigures settle(int pid, long wanted, std::chrono::seconds limit) {
  const auto deadline = bench::Clock::now() + limit;
  vellorin::testing::ProcessFigures figures = vellorin::testing::readProcessFigures(pid);
  while (figures.descriptors != wanted && bench::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    figures = vellorin::testing::readProcessFigures(pid);
  }
  // Whatever the allocator does once the last socket came in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return vellorin::testing::readProcessFigures(pid);
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0, port = 9200;
  long count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--watch") pid = std::atoi(argv[i + 1]);
    else if (flag == "--connections") count = std::atol(argv[i + 1]);
    else if (flag == "--port") port = std::atoi(argv[i + 1]);
  }
  if (pid <= 0 || count <= 0) {
    std::cerr << "usage: vellorin-bench-idle-hold --watch PID --connections N [--port P]\n";
    return 2;
  }
  // One descriptor per connection, and a few to spare.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const vellorin::testing::ProcessFigures idle = vellorin::testing::readProcessFigures(pid);
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
      ++failed;
      if (fd >= 0) close(fd);
      continue;
    }
    sockets.push_back(fd);
  }
  const auto held = static_cast<long>(sockets.size());
  const vellorin::testing::ProcessFigures holding = settle(pid, idle.descriptors + held, std::chrono::seconds(30));
  for (const int fd : sockets) close(fd);
  const vellorin::testing::ProcessFigures after = settle(pid, idle.descriptors, std::chrono::seconds(30));

  bench::emit("connections", held);
  bench::emit("connect_failures", failed);
  bench::emit("accepted", holding.descriptors - idle.descriptors);
  bench::emit("idle_rss_kib", idle.residentKb);
  bench::emit("holding_rss_kib", holding.residentKb);
  bench::emit("bytes_per_connection",
              held > 0 ? static_cast<double>(holding.residentKb - idle.residentKb) * 1024.0 / static_cast<double>(held) : 0);
  bench::emit("anonymous_bytes_per_connection",
              held > 0 ? static_cast<double>(holding.heapKb - idle.heapKb) * 1024.0 / static_cast<double>(held) : 0);
  bench::emit("after_rss_kib", after.residentKb);
  bench::emit("descriptors_idle", idle.descriptors);
  bench::emit("descriptors_after", after.descriptors);
  bench::emit("threads_after", after.threads);
  return failed == 0 && holding.descriptors - idle.descriptors == held && after.descriptors == idle.descriptors ? 0 : 1;
}
