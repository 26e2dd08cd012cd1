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
#include <sys/wait.h>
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
  char pattern[] = "/tmp/vellorin-stderr-XXXXXX";
  const int stderrFd = mkstemp(pattern);
  if (stderrFd < 0) throw std::runtime_error("mkstemp failed");
  stderrPath_ = pattern;

  std::vector<std::string> argvStorage;
  // --kill-child: whoever kills unshare (our destructor) kills the service too.
  if (launch.pidOne) argvStorage = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
  try {
    argvStorage.push_back(launch.runAs ? copyBinaryForOtherUsers() : std::string(VELLORIN_BINARY));
  } catch (...) {
    close(stderrFd);
    removeFiles();
    throw;
  }
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The service's environment, made here: the child of a process with
  // threads may call no allocator (one of them may hold its lock at the
  // fork; the sanitizers' allocator is not reset in the child), and
  // setenv allocates.
  std::vector<std::string> environmentStorage;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "MYSQL_SOCKET" || name == "MYSQL_USER" || name == "MYSQL_PASSWORD" || environment.contains(std::string(name)))
      continue;
    environmentStorage.emplace_back(text);
  }
  for (const auto& [name, value] : environment) environmentStorage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environmentStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    close(stderrFd);
    removeFiles();
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    dup2(stderrFd, STDERR_FILENO);
    // Only standard input, output and error, as under a service manager:
    // whatever else the test holds is no descriptor of the service's.
    close_range(3, ~0U, 0);
    if (launch.ownNetwork && !enterOwnNetwork()) _exit(126);
    if (launch.fileLimit && setrlimit(RLIMIT_NOFILE, &*launch.fileLimit) != 0) _exit(126);
    // Groups first: after setuid there is no right left to change them.
    if (launch.runAs && (setgroups(0, nullptr) != 0 || setgid(launch.runAs->gid) != 0 || setuid(launch.runAs->uid) != 0)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(stderrFd);
  servicePid_ = pid_;

  if (!waitUntilListening) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!serviceAccepts(networkOf())) {
    if (!running() || std::chrono::steady_clock::now() > deadline)
      abandonStart("the service did not start listening: " + standardError());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // It listens, so unshare's only child has become the binary.
  if (launch.pidOne) {
    const std::string children = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    std::ifstream in(children);
    if (!(in >> servicePid_)) abandonStart("unshare has no child in " + children);
  }
}

// A constructor that throws gets no destructor: what it started ends here
// (killing unshare kills its child too), or the port stays taken.
void ServiceProcess::abandonStart(const std::string& why) {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  removeFiles();
  throw std::runtime_error(why);
}

std::string ServiceProcess::copyBinaryForOtherUsers() {
  std::string pattern = "/tmp/vellorin-binary-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  binaryCopyDirectory_ = pattern;
  const std::string copy = binaryCopyDirectory_ + "/vellorin";
  std::filesystem::copy_file(VELLORIN_BINARY, copy);
  // Searchable and runnable by everyone, writable by nobody else.
  if (chmod(binaryCopyDirectory_.c_str(), 0711) != 0 || chmod(copy.c_str(), 0755) != 0)
    throw std::runtime_error("cannot let other users run " + copy);
  return copy;
}

void ServiceProcess::removeFiles() {
  unlink(stderrPath_.c_str());
  if (binaryCopyDirectory_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(binaryCopyDirectory_, ignored);
}

ServiceProcess::~ServiceProcess() {
  if (running()) {
    // The binary itself: as PID 1 it is unshare's child, and unshare exits
    // only once it is gone, so port 9200 is free again when we are done.
    kill(servicePid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  removeFiles();
}

std::string ServiceProcess::standardError() const {
  std::ifstream in(stderrPath_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ServiceProcess::running() {
  if (exitStatus_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    waitStatus_ = status;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return exitStatus_;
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
