// A witness of what the database server said to the service, loaded into
// vellorin with LD_PRELOAD by the soak. It wraps the calls the database
// client library makes on its socket (connect, send, recv, close), reads
// the server's bytes as MySQL protocol packets, and appends a line to the
// file named by VELLORIN_WIRE_WITNESS for every answer that gives the
// service a reason to say 503:
//
//   <CLOCK_MONOTONIC ns> <pid> connect-failed <errno>        the socket could not be reached
//   <ns> <pid> err <code> <phase>                             an ERR packet (1040: too many connections)
//   <ns> <pid> rows <cluster_status> <local_state> <ready>    a status result that is not the healthy one ("-": no row)
//   <ns> <pid> lost <errno> <phase>                           the server closed or broke the connection
//   <ns> <pid> abandoned <phase>                              the client closed while the server still owed an answer
//
// and, on the HTTP side, for every accepted client connection that the
// service closed without sending a byte:
//
//   <ns> <pid> unanswered <reads> <last read's result> <its errno>
//
// and every epoll_ctl call of the service's event loop that failed:
//
//   <ns> <pid> epoll-failed <operation> <fd> <errno>
//
// It only reads what the real calls return and never changes an argument,
// a result or errno, so the service behaves as it does without it. A
// healthy answer writes nothing, so the common path costs no system call.
// The file is opened once at load time: the service holds one descriptor
// more, for its whole life.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "health_oracle.hpp"
#include "mysql_wire.hpp"

namespace {

namespace wire = vellorin::testing::wire;
using vellorin::testing::NodeHealth;

// Where the conversation on one connection is, seen from the server's side.
enum class Phase { greeting, login, idle, awaiting, columns, rows };

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::greeting: return "greeting";
    case Phase::login: return "login";
    case Phase::idle: return "idle";
    case Phase::awaiting: return "command";
    case Phase::columns: return "columns";
    case Phase::rows: return "rows";
  }
  return "?";
}

constexpr std::size_t largestKept = 1 << 16;  // more than any answer of the check; a longer one is not followed
constexpr int trackedDescriptors = 1 << 16;

// What one result set said so far.
struct Rows {
  unsigned long columnsLeft = 0;
  bool twoColumns = false;
  bool statusRows = false;  // a row named wsrep_* came
  vellorin::testing::StatusRows said;
};

struct Conversation {
  Phase phase = Phase::greeting;
  wire::PacketStream incoming;  // the server's bytes, a packet not yet whole among them
  Rows rows;
};

// What the service did with one accepted client connection.
struct Client {
  long sent = 0;
  int reads = 0;
  ssize_t lastRead = 0;
  int lastErrno = 0;
};

using Accept4Fn = int (*)(int, sockaddr*, socklen_t*, int);
using EpollCtlFn = int (*)(int, int, int, epoll_event*);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using CloseFn = int (*)(int);

Accept4Fn realAccept4 = nullptr;
EpollCtlFn realEpollCtl = nullptr;
ConnectFn realConnect = nullptr;
SendFn realSend = nullptr;
RecvFn realRecv = nullptr;
CloseFn realClose = nullptr;
int witnessFd = -1;
std::mutex lock;  // the service has one thread; this costs nothing there and keeps the shim right anywhere
Conversation* conversations[trackedDescriptors];
Client* clients[trackedDescriptors];

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start() {
  realAccept4 = next<Accept4Fn>("accept4");
  realEpollCtl = next<EpollCtlFn>("epoll_ctl");
  realConnect = next<ConnectFn>("connect");
  realSend = next<SendFn>("send");
  realRecv = next<RecvFn>("recv");
  realClose = next<CloseFn>("close");
  if (const char* path = std::getenv("VELLORIN_WIRE_WITNESS"))
    witnessFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void note(const std::string& what) {
  if (witnessFd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string line = std::to_string(static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) + " " +
                           std::to_string(getpid()) + " " + what + "\n";
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = write(witnessFd, line.data(), line.size());
  errno = saved;
}

Conversation* tracked(int fd) { return fd >= 0 && fd < trackedDescriptors ? conversations[fd] : nullptr; }

void forget(int fd) {
  if (fd < 0 || fd >= trackedDescriptors) return;
  delete conversations[fd];
  conversations[fd] = nullptr;
}

Client* client(int fd) { return fd >= 0 && fd < trackedDescriptors ? clients[fd] : nullptr; }

void forgetClient(int fd) {
  if (fd < 0 || fd >= trackedDescriptors) return;
  delete clients[fd];
  clients[fd] = nullptr;
}

void takeRow(Rows& c, std::string_view payload) {
  wire::PayloadReader row(payload);
  const std::optional<std::string_view> name = row.lengthEncodedString(), value = row.lengthEncodedString();
  if (row.failed()) return;
  if (name && name->rfind("wsrep_", 0) == 0) c.statusRows = true;
  c.said.take(name, value);
}

void endRows(Conversation& conversation) {
  const Rows& c = conversation.rows;
  if (c.twoColumns && c.statusRows && c.said.health() != NodeHealth::healthy) {
    const auto word = [](const std::optional<std::string>& value) {
      if (!value) return std::string("-");
      return value->empty() || value->find(' ') != std::string::npos ? "'" + *value + "'" : *value;
    };
    note("rows " + word(c.said.clusterStatus()) + " " + word(c.said.localState()) + " " + word(c.said.ready()));
  }
  conversation.phase = Phase::idle;
  conversation.rows = Rows{};
}

void takeError(Conversation& c, std::string_view payload) {
  note("err " + std::to_string(wire::errorCode(payload)) + " " + phaseName(c.phase));
  c.phase = Phase::idle;
}

// One whole packet from the server.
void takePacket(Conversation& c, std::string_view payload) {
  if (wire::isErr(payload)) return takeError(c, payload);
  switch (c.phase) {
    case Phase::greeting:
      c.phase = Phase::login;
      return;
    case Phase::login:
      if (wire::firstByte(payload) == wire::okMarker) c.phase = Phase::idle;
      return;  // else an authentication switch or more data: still logging in
    case Phase::idle:
    case Phase::awaiting: {
      if (wire::firstByte(payload) == wire::okMarker || wire::firstByte(payload) == wire::eofMarker) {
        c.phase = Phase::idle;
        return;
      }
      wire::PayloadReader count(payload);
      const std::optional<std::uint64_t> columns = count.lengthEncoded();
      if (count.failed() || !columns) return;
      c.phase = Phase::columns;
      c.rows = Rows{};
      c.rows.columnsLeft = static_cast<unsigned long>(*columns);
      c.rows.twoColumns = *columns == 2;
      return;
    }
    case Phase::columns:
      if (c.rows.columnsLeft > 0) {
        --c.rows.columnsLeft;
        return;
      }
      c.phase = Phase::rows;
      // The end of the column definitions, unless the server left it out.
      if (wire::isEof(payload)) return;
      [[fallthrough]];
    case Phase::rows:
      if (wire::endsRows(payload)) return endRows(c);
      if (c.rows.twoColumns) takeRow(c.rows, payload);
      return;
  }
}

void takeBytes(int fd, Conversation& c, const char* bytes, std::size_t count) {
  c.incoming.append(bytes, count);
  while (const std::optional<wire::Packet> packet = c.incoming.next()) takePacket(c, packet->payload);
  if (c.incoming.buffered() > largestKept) forget(fd);  // c is gone now
}

bool owesAnswer(const Conversation& c) { return c.phase != Phase::idle; }

}  // namespace

extern "C" {

int epoll_ctl(int epoll, int operation, int fd, epoll_event* event) {
  const int result = realEpollCtl(epoll, operation, fd, event);
  if (result != 0) {
    const int saved = errno;
    std::lock_guard guard(lock);
    note("epoll-failed " + std::to_string(operation) + " " + std::to_string(fd) + " " + std::to_string(saved));
    errno = saved;
  }
  return result;
}

int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  const int fd = realAccept4(listener, address, length, flags);
  if (fd < 0 || fd >= trackedDescriptors) return fd;
  const int saved = errno;
  std::lock_guard guard(lock);
  forgetClient(fd);
  clients[fd] = new Client;
  errno = saved;
  return fd;
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  const int result = realConnect(fd, address, length);
  if (address == nullptr || address->sa_family != AF_UNIX || fd < 0 || fd >= trackedDescriptors) return result;
  const int saved = errno;
  std::lock_guard guard(lock);
  forget(fd);
  if (result == 0 || saved == EINPROGRESS) {
    conversations[fd] = new Conversation;
  } else {
    note("connect-failed " + std::to_string(saved));
  }
  errno = saved;
  return result;
}

ssize_t send(int fd, const void* bytes, size_t count, int flags) {
  const ssize_t sent = realSend(fd, bytes, count, flags);
  if (sent <= 0) return sent;
  const int saved = errno;
  std::lock_guard guard(lock);
  if (Client* c = client(fd)) c->sent += sent;
  if (Conversation* c = tracked(fd); c != nullptr && c->phase == Phase::idle && sent >= 5) {
    // A new command; COM_QUIT is the only one the server never answers.
    if (static_cast<const unsigned char*>(bytes)[wire::headerSize] != wire::comQuit) c->phase = Phase::awaiting;
  }
  errno = saved;
  return sent;
}

ssize_t recv(int fd, void* bytes, size_t count, int flags) {
  const ssize_t got = realRecv(fd, bytes, count, flags);
  const int saved = errno;
  std::lock_guard guard(lock);
  if (Client* c = client(fd)) {
    ++c->reads;
    c->lastRead = got;
    c->lastErrno = got < 0 ? saved : 0;
  }
  if (Conversation* c = tracked(fd)) {
    if (got > 0) {
      takeBytes(fd, *c, static_cast<const char*>(bytes), static_cast<std::size_t>(got));
    } else if (got == 0 || (saved != EAGAIN && saved != EWOULDBLOCK && saved != EINTR)) {
      note("lost " + std::to_string(got == 0 ? 0 : saved) + " " + phaseName(c->phase));
      forget(fd);
    }
  }
  errno = saved;
  return got;
}

int close(int fd) {
  {
    std::lock_guard guard(lock);
    if (const Conversation* c = tracked(fd)) {
      if (owesAnswer(*c)) note(std::string("abandoned ") + phaseName(c->phase));
      forget(fd);
    }
    if (const Client* c = client(fd)) {
      if (c->sent == 0)
        note("unanswered " + std::to_string(c->reads) + " " + std::to_string(c->lastRead) + " " +
             std::to_string(c->lastErrno));
      forgetClient(fd);
    }
  }
  return realClose(fd);
}

}  // extern "C"
