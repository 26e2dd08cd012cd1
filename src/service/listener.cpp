#include "service/listener.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "log/log.hpp"
#include "loop/readiness_watch.hpp"

#include "service/client_room.hpp"
#include "service/http_exchange.hpp"

namespace vellorin {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string localAddress(int listener) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
  char address[INET6_ADDRSTRLEN] = "?";
  std::string text;
  if (local.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
    text.append("[").append(address).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    ::inet_ntop(AF_INET, &v4.sin_addr, address, sizeof address);
    text.append(address).append(":").append(std::to_string(ntohs(v4.sin_port)));
  }
  return text;
}

// The soft limit on open descriptors, as main left it.
std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The descriptors open now, from /proc; none known without it.
std::size_t openDescriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc/self/fd"), ::closedir);
  if (!listing) return 0;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(listing.get()))
    if (entry->d_name[0] != '.') ++open;
  return open - 1;  // the listing's own
}

bool acceptFailureCanPass(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall refused the pending connection
    // Network errors of the pending connection, which accept(2) passes on.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Completes a client's session. An exception that escaped it ends that
// session alone (its socket is closed as its frames unwind) and is logged
// with its cause; the service goes on. Stateless, like asio::detached: a
// session costs nothing more for it.
struct LogSessionFailure {
  void operator()(const std::exception_ptr& escaped) const noexcept {
    logEscapedException("client session failed: ", escaped);
  }
};

// Reads errno before anything else can change it.
Failure listenFailure(const std::string& what, const char* operation) {
  const int error = errno;
  return systemFailure(what + ": " + operation, error);
}

}  // namespace

Outcome<UniqueFd> openListener(unsigned short port) {
  const std::string what = "listen tcp :" + std::to_string(port);
  constexpr int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  bool v6 = true;
  UniqueFd listener(::socket(AF_INET6, type, 0));
  if (!listener && errno == EAFNOSUPPORT) {
    v6 = false;
    listener.reset(::socket(AF_INET, type, 0));
  }
  if (!listener) return listenFailure(what, "socket");
  const int off = 0, on = 1;
  if ((v6 && ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return listenFailure(what, "setsockopt");
  sockaddr_in6 any6{.sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_flowinfo = 0, .sin6_addr = in6addr_any,
                    .sin6_scope_id = 0};
  sockaddr_in any4{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_ANY)}, .sin_zero = {}};
  const int bound = v6 ? ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
                       : ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
  if (bound != 0) return listenFailure(what, "bind");
  if (::listen(listener.get(), SOMAXCONN) != 0) return listenFailure(what, "listen");
  return listener;
}

asio::awaitable<Failure> acceptClients(const UniqueFd& listener, const ConnectionSettings& settings) {
  constexpr std::chrono::milliseconds firstPause{5};
  constexpr std::chrono::milliseconds longestPause{1000};
  // A burst of connections is taken 32 at a time, so that clients already
  // accepted are served meanwhile.
  constexpr int burst = 32;
  const auto executor = co_await asio::this_coro::executor;
  ReadinessWatch watch(executor);
  if (const Outcome<> watched = watch.watch(listener.get()); !watched)
    co_return systemFailure("accept tcp " + localAddress(listener.get()) + ": epoll_ctl", watched.failure().code);
  ClientRoom& room = ClientRoom::of(executor);
  if (const Outcome<> opened = room.open(); !opened)
    co_return Failure{"accept tcp " + localAddress(listener.get()) + ": " + opened.failure().text,
                      opened.failure().code};
  room.plan(openFileLimit(), openDescriptors());
  std::chrono::milliseconds pause{0};
  asio::steady_timer pauseTimer(executor);
  int acceptedInARow = 0;
  for (;;) {
    // Every descriptor serves a client that has sent its request, or a
    // check: the next client waits in the listen queue until one is free.
    if (room.roomForAnother()) {
      const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        pause = std::chrono::milliseconds{0};
        // Taking a seat when none is free closes the client that has waited longest.
        ClientRoom::Seat seat(room);
        bool spawned = true;
        try {
          asio::co_spawn(executor, serveClient(UniqueFd(client), std::move(seat), settings), LogSessionFailure{});
        } catch (const std::bad_alloc&) {
          // The client's socket and seat went as the call unwound. As when
          // descriptors run out: room from the oldest waiting client, a pause.
          spawned = false;
        }
        if (!spawned) {
          room.closeOldestWaiting();
        } else {
          if (++acceptedInARow == burst) {
            acceptedInARow = 0;
            co_await asio::post(executor, asio::use_awaitable);
          }
          continue;
        }
      } else {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          acceptedInARow = 0;
          // Cannot fail while the listener is open: a loop that shuts down
          // destroys the wait rather than ending it.
          const Outcome<> ready = co_await watch.ready(ReadinessWatch::Direction::read);
          if (!ready)
            co_return Failure{"accept tcp " + localAddress(listener.get()) + ": " + ready.failure().text,
                              ready.failure().code};
          continue;
        }
        // Something else holds more descriptors than the room knows of:
        // room from the oldest waiting client, and at once.
        if ((error == EMFILE || error == ENFILE) && room.closeOldestWaiting()) continue;
        if (!acceptFailureCanPass(error))
          co_return systemFailure("accept tcp " + localAddress(listener.get()) + ": accept4", error);
      }
    }
    acceptedInARow = 0;
    pause = pause.count() == 0 ? firstPause : std::min(pause * 2, longestPause);
    pauseTimer.expires_after(pause);
    error_code ignored;
    co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace vellorin
