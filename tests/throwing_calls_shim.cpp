// Preloaded (LD_PRELOAD) into the service to make an exception escape where
// none is expected, or memory run out where it hurts most:
// - recv throws for a request whose bytes name /throw-in-session (one
//   client's session);
// - accept4 throws when THROWING_SHIM_ACCEPT is set (the accept loop): a
//   std::logic_error, or with "other" an int, which is no std::exception;
// - with THROWING_SHIM_CHECK set, the first check's connect throws
//   (mysql_real_connect_start), and the checks after it go on as ever;
// - with THROWING_SHIM_OUT_OF_MEMORY set, once a connection from
//   127.0.0.77 is accepted, the next aligned_alloc (Asio's coroutine frames
//   come from it) fails, until the next accept4: spawning that client's
//   session runs out of memory.
// None of these is declared noexcept by its library, so an exception
// unwinds through the service's own frames as any other would.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr char sessionMarker[] = "/throw-in-session";

// The service runs one thread: plain flags serve.
bool allocationFailsNext = false;
bool checkThrown = false;

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// 127.0.0.77, as the service's dual-stack listener sees it: mapped into IPv6.
bool fromTheMarkedAddress(int fd) {
  sockaddr_in6 peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.sin6_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr == htonl(0x7f00004d);
  in6_addr marked{};
  inet_pton(AF_INET6, "::ffff:127.0.0.77", &marked);
  return peer.sin6_family == AF_INET6 && std::memcmp(&peer.sin6_addr, &marked, sizeof marked) == 0;
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
  const ssize_t got = real(fd, buffer, length, flags);
  if (got > 0 && memmem(buffer, static_cast<size_t>(got), sessionMarker, sizeof sessionMarker - 1) != nullptr)
    throw std::runtime_error("recv: thrown by the test's shim");
  return got;
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  allocationFailsNext = false;
  if (const char* thrown = std::getenv("THROWING_SHIM_ACCEPT")) {
    if (std::strcmp(thrown, "other") == 0) throw 42;
    throw std::logic_error("accept4: thrown by the test's shim");
  }
  const int accepted = real(fd, address, length, flags);
  if (accepted >= 0 && std::getenv("THROWING_SHIM_OUT_OF_MEMORY") != nullptr && fromTheMarkedAddress(accepted))
    allocationFailsNext = true;
  return accepted;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  static const auto real = next<void* (*)(size_t, size_t)>("aligned_alloc");
  if (allocationFailsNext) {
    allocationFailsNext = false;
    errno = ENOMEM;
    return nullptr;
  }
  return real(alignment, size);
}

extern "C" int mysql_real_connect_start(MYSQL** connected, MYSQL* mysql, const char* host, const char* user,
                                        const char* password, const char* database, unsigned int port,
                                        const char* socket, unsigned long flags) {
  static const auto real = next<int (*)(MYSQL**, MYSQL*, const char*, const char*, const char*, const char*,
                                        unsigned int, const char*, unsigned long)>("mysql_real_connect_start");
  if (std::getenv("THROWING_SHIM_CHECK") != nullptr && !checkThrown) {
    checkThrown = true;
    throw std::runtime_error("mysql_real_connect_start: thrown by the test's shim");
  }
  return real(connected, mysql, host, user, password, database, port, socket, flags);
}
