#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vellorin::testing {

void raiseOwnFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  constexpr rlim_t wanted = 16384;
  if (limit.rlim_max < wanted && geteuid() == 0) limit.rlim_max = wanted;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

constexpr int servicePort = 9200;

bool serviceAccepts(pid_t networkOf) {
  try {
    close(connectToService("127.0.0.1", networkOf));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Between fork and exec: system calls only.
bool enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
  if (control >= 0) close(control);
  return up;
}

// A socket of the given family in another process's network namespace. Only
// a thread of our own enters it, so the rest of the test stays where it is;
// the socket keeps its namespace wherever it is used.
int socketInNetworkOf(pid_t pid, int family) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  int fd = -1;
  int error = 0;
  std::thread visitor([&] {
    if (setns(ns, CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error = errno;
  });
  visitor.join();
  close(ns);
  if (fd < 0) throw std::runtime_error(std::string("no socket in the namespace of ") + path + ": " + std::strerror(error));
  return fd;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::map<std::string, std::string>& environment,
                               const std::vector<std::string>& arguments, bool waitUntilListening,
                               ServiceLaunch launch)
    : ownNetwork_(launch.ownNetwork) {
  std::vector<std::string> command;
  // --kill-child: should unshare be killed, the service dies with it.
  if (launch.pidOne) command = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
  command.push_back(launch.runAs ? copyBinaryForOtherUsers() : std::string(VELLORIN_BINARY));
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "MYSQL_SOCKET" || name == "MYSQL_USER" || name == "MYSQL_PASSWORD" || environment.contains(std::string(name)))
      continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  const auto prepare = [&launch] {
    // Only standard input, output and error, as under a service manager:
    // whatever else the test holds is no descriptor of the service's.
    close_range(3, ~0U, 0);
    if (launch.ownNetwork && !enterOwnNetwork()) return false;
    if (launch.fileLimit && setrlimit(RLIMIT_NOFILE, &*launch.fileLimit) != 0) return false;
    // Groups first: after setuid there is no right left to change them.
    return !launch.runAs ||
           (setgroups(0, nullptr) == 0 && setgid(launch.runAs->gid) == 0 && setuid(launch.runAs->uid) == 0);
  };
  child_ = ChildProcess({.command = std::move(command),
                         .environment = std::move(entries),
                         .outputPath = files_ / "stderr",
                         .errorOnly = true,
                         .prepare = prepare});
  servicePid_ = child_.pid();

  if (!waitUntilListening) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!serviceAccepts(networkOf())) {
    if (!running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the service did not start listening: " + standardError());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // It listens, so unshare's only child has become the binary.
  if (launch.pidOne) {
    const std::string children =
        "/proc/" + std::to_string(servicePid_) + "/task/" + std::to_string(servicePid_) + "/children";
    std::ifstream in(children);
    if (!(in >> servicePid_)) throw std::runtime_error("unshare has no child in " + children);
    child_.stopThrough(servicePid_);
  }
}

std::string ServiceProcess::copyBinaryForOtherUsers() {
  const std::string copy = files_ / "vellorin";
  std::filesystem::copy_file(VELLORIN_BINARY, copy);
  // Searchable and runnable by everyone, writable by nobody else.
  if (chmod(files_.path().c_str(), 0711) != 0 || chmod(copy.c_str(), 0755) != 0)
    throw std::runtime_error("cannot let other users run " + copy);
  return copy;
}

std::string ServiceProcess::standardError() const {
  std::ifstream in(files_ / "stderr", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int connectToService(const char* address, pid_t networkOf, const char* source) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(address, ':') != nullptr) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(servicePort);
    inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(servicePort);
    inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof *v4;
  }
  const int fd = networkOf != 0 ? socketInNetworkOf(networkOf, family) : socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (source != nullptr) inet_pton(AF_INET, source, &from.sin_addr);
  const bool bound = source == nullptr || (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  if (fd < 0 || !bound || connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw std::runtime_error(std::string("cannot connect to ") + address + ": " + reason);
  }
  return fd;
}

HttpExchange exchange(const std::string& request, ExchangeOptions options) {
  return exchangeOn(connectToService(options.address, options.networkOf), request, options);
}

HttpExchange exchangeOn(int fd, const std::string& request, ExchangeOptions options) {
  HttpExchange result;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may close before taking everything: that is for the caller to judge
    sent += static_cast<std::size_t>(n);
  }
  if (options.closeAfterSending) {
    close(fd);
    return result;
  }
  if (options.endSendingSide) shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      close(fd);
      throw std::runtime_error("the service neither answered nor closed in time; got: " + result.received);
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      result.received.append(chunk, static_cast<std::size_t>(n));
    } else {
      result.reset = n < 0 && errno == ECONNRESET;
      break;
    }
  }
  close(fd);
  return result;
}

std::optional<HttpAnswer> parseAnswer(const std::string& response) {
  const auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  answer.body = response.substr(headEnd + 4);
  std::istringstream head(response.substr(0, headEnd + 2));
  std::string line;
  if (!std::getline(head, line) || line.empty() || line.back() != '\r') return std::nullopt;
  answer.statusLine = line.substr(0, line.size() - 1);
  while (std::getline(head, line)) {
    if (line.empty() || line.back() != '\r') return std::nullopt;
    line.pop_back();
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return answer;
}

}  // namespace vellorin::testing
