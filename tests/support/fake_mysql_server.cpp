#include "fake_mysql_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "mysql_wire.hpp"

namespace vellorin::testing {
namespace {

constexpr std::uint32_t kClientFoundRows = 1U << 1;
constexpr std::uint32_t kClientLongFlag = 1U << 2;
constexpr std::uint32_t kClientConnectWithDb = 1U << 3;
constexpr std::uint32_t kClientNoSchema = 1U << 4;
constexpr std::uint32_t kClientOdbc = 1U << 6;
constexpr std::uint32_t kClientLocalFiles = 1U << 7;
constexpr std::uint32_t kClientIgnoreSpace = 1U << 8;
constexpr std::uint32_t kClientProtocol41 = 1U << 9;
constexpr std::uint32_t kClientInteractive = 1U << 10;
constexpr std::uint32_t kClientIgnoreSigpipe = 1U << 12;
constexpr std::uint32_t kClientTransactions = 1U << 13;
constexpr std::uint32_t kClientReserved = 1U << 14;
constexpr std::uint32_t kClientSecureConnection = 1U << 15;
constexpr std::uint32_t kClientMultiStatements = 1U << 16;
constexpr std::uint32_t kClientMultiResults = 1U << 17;
constexpr std::uint32_t kClientPsMultiResults = 1U << 18;
constexpr std::uint32_t kClientPluginAuth = 1U << 19;
constexpr std::uint32_t kClientConnectAttrs = 1U << 20;
constexpr std::uint32_t kClientPluginAuthLenencData = 1U << 21;
constexpr std::uint32_t kClientCanHandleExpiredPasswords = 1U << 22;
constexpr std::uint32_t kClientSessionTracking = 1U << 23;
constexpr std::uint32_t kClientRememberOptions = 1U << 31;

// What MariaDB 10.11 advertises, minus compression and CLIENT_DEPRECATE_EOF (this
// server only writes classic EOF packets); CLIENT_SSL is absent there too. Bit 0
// (CLIENT_MYSQL) stays clear as on MariaDB, which tells the client to read the
// extended capability word, sent as zero: no progress reports or metadata caching.
constexpr std::uint32_t kServerCapabilities =
    kClientFoundRows | kClientLongFlag | kClientConnectWithDb | kClientNoSchema | kClientOdbc |
    kClientLocalFiles | kClientIgnoreSpace | kClientProtocol41 | kClientInteractive |
    kClientIgnoreSigpipe | kClientTransactions | kClientReserved | kClientSecureConnection |
    kClientMultiStatements | kClientMultiResults | kClientPsMultiResults | kClientPluginAuth |
    kClientConnectAttrs | kClientPluginAuthLenencData | kClientCanHandleExpiredPasswords |
    kClientSessionTracking | kClientRememberOptions;

constexpr std::uint16_t kStatusAutocommit = 0x0002;
constexpr std::uint16_t kStatusNoIndexUsed = 0x0020;

constexpr std::uint16_t kNotNullFlag = 0x0001;
constexpr std::uint16_t kNoDefaultValueFlag = 0x1000;
constexpr std::uint8_t kTypeVarString = 0xfd;

// MariaDB 10.11 still prefixes its version for old replication peers; Connector/C
// strips the prefix, so clients see "10.11.19-MariaDB-fake".
constexpr std::string_view kServerVersion = "5.5.5-10.11.19-MariaDB-fake";
constexpr std::uint8_t kGreetingCharset = 8;  // latin1_swedish_ci, the server default
constexpr std::string_view kNativePlugin = "mysql_native_password";
constexpr std::size_t kScrambleLength = 20;

// A malformed or unexpected packet: the connection is dropped, as a server would.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Packet framing over one client socket. Every wait also watches `stopFd`, which
// becomes readable when the server shuts down, so no thread can block forever.
class PacketChannel {
 public:
  PacketChannel(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  void startCommand() { seq_ = 0; }

  // nullopt when the peer closed, the server is stopping or the socket failed.
  std::optional<std::string> read() {
    for (;;) {
      if (auto packet = incoming_.next()) {
        // Real servers reject this as ER_NET_PACKETS_OUT_OF_ORDER; dropping is enough here.
        if (packet->sequence != seq_ || !packet->inSequence) throw ProtocolError("packet out of order");
        seq_ = static_cast<std::uint8_t>(packet->lastSequence + 1);
        return std::move(packet->payload);
      }
      if (!waitFor(POLLIN)) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0) return std::nullopt;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::nullopt;
      }
      incoming_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // One write per packet keeps each header together with its payload.
  bool write(const wire::PayloadWriter& w) { return writeAll(wire::framed(w.bytes(), seq_)); }

  // Holds the connection open, discarding input, until the peer closes or the server stops.
  void idleUntilClosed() {
    std::uint8_t sink[512];
    while (waitFor(POLLIN)) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

 private:
  bool waitFor(short events) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;  // errors and hang-ups surface in recv/send
    }
  }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (!waitFor(POLLOUT)) return false;
      // MSG_NOSIGNAL: a client that hung up must not kill the test binary with SIGPIPE.
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  int fd_;
  int stopFd_;
  std::uint8_t seq_ = 0;
  wire::PacketStream incoming_;
};

struct LoginPacket {
  std::uint32_t flags = 0;  // client flags already masked by what the server offered
  std::uint8_t charset = 0;
  std::string user;
  std::string authData;
  std::string plugin;
  std::map<std::string, std::string> attributes;
};

LoginPacket parseLogin(std::string_view packet) {
  wire::PayloadReader r(packet);
  LoginPacket login;
  login.flags = static_cast<std::uint32_t>(r.integer(4)) & kServerCapabilities;
  if ((login.flags & kClientProtocol41) == 0) throw ProtocolError("pre-4.1 login");
  r.bytes(4);  // max packet size
  login.charset = static_cast<std::uint8_t>(r.integer(1));
  r.bytes(23);  // filler, the last 4 bytes being MariaDB's extended client flags
  login.user = r.nulTerminated();
  // NULL is no length: read as one longer than any packet, it fails the reader.
  const auto lengthOf = [](wire::PayloadReader& reader) {
    return static_cast<std::size_t>(reader.lengthEncoded().value_or(~std::uint64_t{0}));
  };
  if ((login.flags & kClientPluginAuthLenencData) != 0) {
    login.authData = r.bytes(lengthOf(r));
  } else if ((login.flags & kClientSecureConnection) != 0) {
    login.authData = r.bytes(static_cast<std::size_t>(r.integer(1)));
  } else {
    login.authData = r.nulTerminated();
  }
  if ((login.flags & kClientConnectWithDb) != 0 && !r.atEnd()) r.nulTerminated();
  if ((login.flags & kClientPluginAuth) != 0 && !r.atEnd()) login.plugin = r.nulTerminated();
  if ((login.flags & kClientConnectAttrs) != 0 && !r.atEnd()) {
    wire::PayloadReader attrs(r.bytes(lengthOf(r)));
    while (!attrs.atEnd() && !attrs.failed()) {
      std::string key(attrs.bytes(lengthOf(attrs)));
      login.attributes[std::move(key)] = attrs.bytes(lengthOf(attrs));
    }
    if (attrs.failed()) throw ProtocolError("malformed connection attributes");
  }
  if (r.failed()) throw ProtocolError("malformed login");
  return login;
}

wire::PayloadWriter okPacket() {
  wire::PayloadWriter w;
  w.u8(wire::okMarker);
  w.lengthEncoded(0);  // affected rows
  w.lengthEncoded(0);  // last insert id
  w.u16(kStatusAutocommit);
  w.u16(0);  // warnings
  return w;
}

wire::PayloadWriter eofPacket(std::uint16_t status) {
  wire::PayloadWriter w;
  w.u8(wire::eofMarker);
  w.u16(0);  // warnings
  w.u16(status);
  return w;
}

wire::PayloadWriter errPacket(int code, std::string_view user, bool usedPassword) {
  std::string sqlState = "HY000";
  std::string message;
  switch (code) {
    case 1045:
      sqlState = "28000";
      message = "Access denied for user '" + std::string(user) + "'@'localhost' (using password: " +
                (usedPassword ? "YES" : "NO") + ")";
      break;
    case 1047:
      // What a Galera node that is not ready answers to queries.
      sqlState = "08S01";
      message = "WSREP has not yet prepared node for application use";
      break;
    case 1227:
      sqlState = "42000";
      message = "Access denied; you need (at least one of) the PROCESS privilege(s) for this operation";
      break;
    default:
      message = "Fake server error " + std::to_string(code);
      break;
  }
  wire::PayloadWriter w;
  w.u8(wire::errMarker);
  w.u16(static_cast<std::uint16_t>(code));
  w.u8('#');
  w.raw(sqlState);
  w.raw(message);
  return w;
}

// Column widths are characters times the maximum bytes per character of the
// connection's result charset, as the server computes them.
std::uint32_t maxBytesPerChar(std::uint8_t charset) {
  if (charset == 8 || charset == 63 || charset == 47 || charset == 48) return 1;  // latin1, binary
  if (charset == 33 || charset == 83 || (charset >= 192 && charset <= 215)) return 3;  // utf8mb3
  return 4;  // utf8mb4 and anything unknown
}

// Shaped like MariaDB's metadata for SHOW GLOBAL STATUS, which is served from an
// information_schema temporary table.
wire::PayloadWriter columnDefinition(const std::string& name, std::uint8_t charset, bool nullable) {
  std::string orgName;
  std::uint32_t chars = 4096;
  if (name == "Variable_name") {
    orgName = "VARIABLE_NAME";
    chars = 64;
  } else if (name == "Value") {
    orgName = "VARIABLE_VALUE";
  } else {
    orgName = name;
    std::transform(orgName.begin(), orgName.end(), orgName.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  }
  wire::PayloadWriter w;
  w.lengthEncodedString("def");
  w.lengthEncodedString("information_schema");
  w.lengthEncodedString("SESSION_STATUS");  // table alias
  w.lengthEncodedString("SESSION_STATUS");  // original table
  w.lengthEncodedString(name);
  w.lengthEncodedString(orgName);
  w.lengthEncoded(0x0c);  // length of the fixed-size fields below
  w.u16(charset);
  w.u32(chars * maxBytesPerChar(charset));
  w.u8(kTypeVarString);
  w.u16(static_cast<std::uint16_t>(kNoDefaultValueFlag | (nullable ? 0 : kNotNullFlag)));
  w.u8(0);  // decimals
  w.u16(0);  // filler
  return w;
}

std::string makeScramble(std::mt19937& rng) {
  // Printable and NUL-free like a real server's, since the client reads the second
  // chunk as a NUL-terminated string.
  std::uniform_int_distribution<int> dist(0x21, 0x7e);
  std::string s(kScrambleLength, '\0');
  for (auto& c : s) c = static_cast<char>(dist(rng));
  return s;
}

}  // namespace

struct FakeMysqlServer::Impl {
  struct Entry {
    FakeConnectionRecord record;
    bool ended = false;
  };

  explicit Impl(FakeMysqlScript s) : script(std::move(s)) {}

  const FakeMysqlScript script;
  std::string dir;
  std::string path;
  int listenFd = -1;
  // Closing the write end wakes every poll() watching the read end: the stop signal.
  int stopRead = -1;
  int stopWrite = -1;
  std::thread acceptThread;
  std::vector<std::thread> workers;  // touched only by the accept thread until it is joined
  std::uint32_t seedBase = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::unique_ptr<Entry>> entries;

  template <typename F>
  void update(std::size_t index, F&& f) {
    std::lock_guard lock(mu);
    f(entries[index]->record);
  }

  void markEnded(std::size_t index) {
    {
      std::lock_guard lock(mu);
      entries[index]->ended = true;
    }
    changed.notify_all();
  }

  void acceptLoop() {
    std::uint32_t nextId = 1;
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
        continue;  // transient: the client gave up, or descriptors ran out for a moment
      }
      std::size_t index = 0;
      {
        std::lock_guard lock(mu);
        index = entries.size();
        entries.push_back(std::make_unique<Entry>());
      }
      const std::uint32_t id = nextId++;
      try {
        workers.emplace_back([this, fd, index, id] { serve(fd, index, id); });
      } catch (const std::system_error&) {
        ::close(fd);
        markEnded(index);
      }
    }
  }

  void serve(int fd, std::size_t index, std::uint32_t connectionId) {
    try {
      converse(fd, index, connectionId);
    } catch (const std::exception&) {
      // A broken packet ends the connection; what was recorded so far stays.
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    markEnded(index);
  }

  void recordAuthAnswer(std::size_t index, const std::string& answer) {
    update(index, [&](FakeConnectionRecord& r) { r.authAnswers.push_back(answer); });
  }

  void converse(int fd, std::size_t index, std::uint32_t connectionId) {
    PacketChannel channel(fd, stopRead);
    if (script.greeting == FakeMysqlScript::Greeting::Silent) {
      channel.idleUntilClosed();
      return;
    }

    std::mt19937 rng(seedBase + connectionId);
    std::string scramble = makeScramble(rng);
    // The dialog client plugin reads the greeting's scramble as its first question;
    // a leading 0x04 makes that a password question, answered without a prompt
    // whenever the client has a password.
    if (script.authPlugin == "dialog") scramble[0] = '\x04';
    wire::PayloadWriter greeting;
    greeting.u8(10);  // protocol version
    greeting.nulTerminated(kServerVersion);
    greeting.u32(connectionId);
    greeting.raw(std::string_view(scramble).substr(0, 8));
    greeting.u8(0);
    greeting.u16(static_cast<std::uint16_t>(kServerCapabilities));
    greeting.u8(kGreetingCharset);
    greeting.u16(kStatusAutocommit);
    greeting.u16(static_cast<std::uint16_t>(kServerCapabilities >> 16));
    greeting.u8(static_cast<std::uint8_t>(kScrambleLength + 1));
    greeting.zeros(6);
    greeting.u32(0);  // MariaDB extended capabilities: none
    greeting.raw(std::string_view(scramble).substr(8));
    greeting.u8(0);
    // ed25519's and parsec's 32-byte nonces do not fit the greeting's
    // scramble: MariaDB greets with the native method and switches, and so
    // does this server.
    const bool switchesForNonce = script.authPlugin == "client_ed25519" || script.authPlugin == "parsec";
    greeting.nulTerminated(switchesForNonce ? std::string(kNativePlugin) : script.authPlugin);
    if (!channel.write(greeting)) return;

    const auto loginPacket = channel.read();
    if (!loginPacket) return;
    const LoginPacket login = parseLogin(*loginPacket);
    update(index, [&](FakeConnectionRecord& r) {
      r.user = login.user;
      r.attributes = login.attributes;
      r.authAnswers.push_back(login.authData);
    });

    if (script.greeting == FakeMysqlScript::Greeting::SilentAfterGreeting) {
      channel.idleUntilClosed();
      return;
    }

    // A real server switches whenever the client guessed a plugin other than the
    // account's; here the account's plugin is the one named in the greeting, and any
    // foreign one is always switched to so the client has to decide about it.
    std::string authData = login.authData;
    if (script.authPlugin != kNativePlugin || (!login.plugin.empty() && login.plugin != kNativePlugin)) {
      wire::PayloadWriter authSwitch;
      authSwitch.u8(0xfe);
      authSwitch.nulTerminated(script.authPlugin);
      if (script.authPlugin == "dialog") {
        authSwitch.raw("\x04Password: ");  // password question, the last one
      } else if (switchesForNonce) {
        authSwitch.raw(scramble + scramble.substr(0, 12));  // a 32-byte nonce, no terminator
      } else {
        authSwitch.nulTerminated(scramble);
      }
      if (!channel.write(authSwitch)) return;
      const auto answer = channel.read();
      if (!answer) return;
      authData = *answer;
      recordAuthAnswer(index, authData);
    }
    if (script.authPlugin == "parsec") {
      // The client answers the nonce with an empty packet, asking for the
      // account's key derivation parameters (the ext-salt); they follow as
      // more data (0x01): 'P' for PBKDF2, the iterations as a power of two
      // past 1024 (0: 1024), an 18-byte salt. Then come the client's own
      // 32-byte nonce and its ed25519 signature of both nonces.
      wire::PayloadWriter extSalt;
      extSalt.u8(0x01);
      extSalt.u8('P');
      extSalt.u8(0);
      extSalt.raw(std::string_view(scramble).substr(0, 18));
      if (!channel.write(extSalt)) return;
      const auto answer = channel.read();
      if (!answer) return;
      authData = *answer;
      recordAuthAnswer(index, authData);
    }
    if (script.authPlugin == "caching_sha2_password") {
      wire::PayloadWriter moreData;
      moreData.u8(0x01);
      // 0x04: perform full authentication (no cached hash); 0x03: the
      // scramble matched the cached hash.
      moreData.u8(script.askFullAuthentication ? 0x04 : 0x03);
      if (!channel.write(moreData)) return;
      if (script.askFullAuthentication) {
        const auto answer = channel.read();
        if (!answer) return;
        authData = *answer;
        recordAuthAnswer(index, authData);
      }
    }

    if (script.refuseLogin) {
      const bool usedPassword = std::any_of(authData.begin(), authData.end(), [](char c) { return c != '\0'; });
      channel.write(errPacket(1045, login.user, usedPassword));
      return;
    }
    if (!channel.write(okPacket())) return;

    std::size_t queriesAnswered = 0;
    for (;;) {
      channel.startCommand();
      const auto packet = channel.read();
      if (!packet) return;
      if (packet->empty()) throw ProtocolError("empty command packet");
      const auto command = static_cast<std::uint8_t>((*packet)[0]);
      update(index, [&](FakeConnectionRecord& r) {
        r.commands.push_back(command);
        if (command == wire::comQuit) r.endedWithQuit = true;
        if (command == wire::comQuery) r.queries.push_back(packet->substr(1));
      });

      switch (command) {
        case wire::comQuit:
          return;
        case wire::comPing:
          if (!channel.write(okPacket())) return;
          break;
        case wire::comQuery:
          if (!answerQuery(channel, login, rowsFor(packet->substr(1), queriesAnswered++))) return;
          break;
        default: {
          wire::PayloadWriter w;
          w.u8(wire::errMarker);
          w.u16(1047);
          w.raw("#08S01Unknown command");
          if (!channel.write(w)) return;
          break;
        }
      }
    }
  }

  const FakeMysqlScript::Rows& rowsFor(const std::string& query, std::size_t answeredBefore) const {
    for (const auto& [named, rows] : script.rowsForQueriesNaming)
      if (query.find(named) != std::string::npos) return rows;
    return answeredBefore > 0 && script.laterRows ? *script.laterRows : script.rows;
  }

  // Returns false when the connection is to be closed.
  bool answerQuery(PacketChannel& channel, const LoginPacket& login, const FakeMysqlScript::Rows& rows) {
    if (script.queryError) return channel.write(errPacket(*script.queryError, login.user, false));
    if (script.columns.empty()) return channel.write(okPacket());

    const std::size_t width = script.columns.size();
    wire::PayloadWriter count;
    count.lengthEncoded(width);
    if (!channel.write(count)) return false;
    for (std::size_t i = 0; i < width; ++i) {
      const bool nullable = std::any_of(rows.begin(), rows.end(),
                                        [i](const auto& row) { return i >= row.size() || !row[i]; });
      if (!channel.write(columnDefinition(script.columns[i], login.charset, nullable))) return false;
    }
    if (!channel.write(eofPacket(kStatusAutocommit | kStatusNoIndexUsed))) return false;

    for (const auto& row : rows) {
      wire::PayloadWriter w;
      for (std::size_t i = 0; i < width; ++i) {
        if (i < row.size() && row[i]) {
          w.lengthEncodedString(*row[i]);
        } else {
          w.null();
        }
      }
      if (!channel.write(w)) return false;
      if (script.closeMidResult) return false;
    }
    if (script.closeMidResult) return false;
    return channel.write(eofPacket(kStatusAutocommit));
  }
};

}  // namespace vellorin::testing

// Connector/C's "dialog" plugin looks this hook up with dlsym() and otherwise prompts
// on stdin, where a client with an empty password spins forever once stdin is at EOF.
// Answering with an empty line keeps a test that lets "dialog" through from hanging:
// the login then succeeds and the test fails visibly. The test binary must export the
// symbol (-Wl,--export-dynamic-symbol=mariadb_auth_dialog, or -rdynamic) for the
// plugin to find it.
extern "C" __attribute__((visibility("default"))) char* mariadb_auth_dialog(void* /*mysql*/, int /*type*/,
                                                                           const char* /*prompt*/, char* buffer,
                                                                           int bufferLength) {
  if (buffer != nullptr && bufferLength > 0) buffer[0] = '\0';
  return buffer;
}

namespace vellorin::testing {

FakeMysqlServer::FakeMysqlServer(FakeMysqlScript script) : impl_(std::make_unique<Impl>(std::move(script))) {
  Impl& s = *impl_;
  // The socket path must fit sun_path (108 bytes), which a long TMPDIR can break.
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0' && std::strlen(tmp) < 60) base = tmp;
  std::string tmpl = base + "/vellorin-fake-mysql-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  s.dir = tmpl;
  s.path = s.dir + "/mysqld.sock";

  auto fail = [&s](const char* what) {
    const int err = errno;
    if (s.listenFd >= 0) ::close(s.listenFd);
    if (s.stopRead >= 0) ::close(s.stopRead);
    if (s.stopWrite >= 0) ::close(s.stopWrite);
    ::unlink(s.path.c_str());
    ::rmdir(s.dir.c_str());
    throw std::system_error(err, std::generic_category(), what);
  };

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe2");
  s.stopRead = pipeFds[0];
  s.stopWrite = pipeFds[1];

  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
  if (::bind(s.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(s.listenFd, 64) != 0) fail("listen");

  s.seedBase = std::random_device{}();
  try {
    s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  } catch (const std::system_error&) {
    fail("thread");
  }
}

FakeMysqlServer::~FakeMysqlServer() {
  Impl& s = *impl_;
  ::close(s.stopWrite);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  for (auto& t : s.workers) t.join();
  ::close(s.listenFd);
  ::close(s.stopRead);
  ::unlink(s.path.c_str());
  ::rmdir(s.dir.c_str());
}

const std::string& FakeMysqlServer::socketPath() const { return impl_->path; }

std::vector<FakeConnectionRecord> FakeMysqlServer::connections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeConnectionRecord> out;
  out.reserve(impl_->entries.size());
  for (const auto& e : impl_->entries) out.push_back(e->record);
  return out;
}

bool FakeMysqlServer::waitForEndedConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->entries.begin(), impl_->entries.end(),
                                                  [](const auto& e) { return e->ended; })) >= n;
  });
}

}  // namespace vellorin::testing
