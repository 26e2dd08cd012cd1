// Preloaded (LD_PRELOAD) into the service to make an exception escape where
// none is expected: recv throws for a request whose bytes name
// /throw-in-session (one client's session), and accept4 throws when
// THROWING_SHIM_ACCEPT is set (the accept loop): a std::logic_error, or with
// "other" an int, which is no std::exception. Neither is declared
// noexcept by glibc (both are cancellation points), so the exception
// unwinds through the service's own frames as any other would.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr char sessionMarker[] = "/throw-in-session";

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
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
  if (const char* thrown = std::getenv("THROWING_SHIM_ACCEPT")) {
    if (std::strcmp(thrown, "other") == 0) throw 42;
    throw std::logic_error("accept4: thrown by the test's shim");
  }
  return real(fd, address, length, flags);
}
