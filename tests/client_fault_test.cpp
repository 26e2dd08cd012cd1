// The real binary on its real port against clients that misbehave: more than
// it has descriptors for, slow ones, hostile bytes, and clients that leave at
// every point of the exchange. Every scenario ends by checking that the
// service and the server hold no more than before it.
// VELLORIN_LONG=1 runs each scenario's long form.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "case_name.hpp"
#include "fake_mysql_server.hpp"
#include "footprint.hpp"
#include "load_client.hpp"
#include "node_fixture.hpp"
#include "process_watch.hpp"
#include "service_process.hpp"
#include "service/client_room.hpp"
#include "service/http_exchange.hpp"
#include "slow_clients.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string checkRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

using ClientFaultTest = NodeTest;

// Closes its sockets on every way out.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() { closeAll(); }
  void closeAll() {
    for (const int fd : fds) close(fd);
    fds.clear();
  }
};

// Eight hosts' worth of clients: loopback addresses, each a source of its own.
std::vector<std::string> eightSources() {
  std::vector<std::string> sources;
  for (int host = 2; host <= 9; ++host) sources.push_back("127.0.0." + std::to_string(host));
  return sources;
}

// A request too long to finish a byte at a time within any of the tests.
struct FloodCase {
  const char* name;
  bool slow;  // each client sends a byte now and then; otherwise nothing
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class FloodTest : public ClientFaultTest, public ::testing::WithParamInterface<FloodCase> {};

// Twice as many clients as the service has descriptors for, from eight
// addresses, none of which sends a whole request: a load balancer's
// request, sent whole and at once, is answered all the same, since the
// clients that waited longest are closed to make room. Their memory and
// descriptors go back once they are gone: with hundreds held, memory the
// event loop keeps per descriptor it watched, left among theirs, would keep
// theirs resident.
TEST_P(FloodTest, APromptRequestIsAnsweredWhateverHoldsTheDescriptors) {
  constexpr rlim_t limit = 1024;
  ServiceProcess service(nodeEnvironment(), {}, true, {.fileLimit = rlimit{limit, limit}, .runAs = {}});
  const Footprint idle = idleFootprint(service, serverConnections);
  const long idleResidentKb = readProcessFigures(service.pid()).residentKb;
  {
    SlowClients flood(2 * limit, unfinishedRequest, eightSources());
    // Each client held keeps a descriptor for its check besides its own:
    // the clients fill half, and the checks would fill the rest.
    const long held = static_cast<long>(limit / 2) - 16;
    const auto full = Clock::now() + 10s;
    while (readProcessFigures(service.pid()).descriptors < held && Clock::now() < full)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(readProcessFigures(service.pid()).descriptors, held) << "the flood never filled the seats";
    for (int i = 0; i < 10; ++i) {
      if (GetParam().slow) flood.drip(false);
      const auto asked = Clock::now();
      const HttpExchange answer = exchange(checkRequest, {.timeout = 30s});
      EXPECT_EQ(judgeAnswer(answer.received, answer.reset), AnswerKind::healthy) << "request " << i;
      // Generous: a prompt request that waits for the flood is what it catches.
      EXPECT_LT(Clock::now() - asked, 5s) << "request " << i << " waited";
      // The flood goes on: as many new clients as were closed.
      flood.drip(true, GetParam().slow);
    }
    EXPECT_TRUE(service.running()) << service.standardError();
  }
  // One line tells the flood, however many clients it cost.
  const std::string errors = service.standardError();
  const std::regex closed(R"(out of descriptors: closed \d+ clients that had not sent a whole request, to make room for others\n)");
  const auto lines = std::distance(std::sregex_iterator(errors.begin(), errors.end(), closed), std::sregex_iterator());
  EXPECT_EQ(lines, 1) << errors;
  expectBackToIdle(service, idle, serverConnections);
  const auto settled = Clock::now() + 10s;
  long residentKb = readProcessFigures(service.pid()).residentKb;
  while (residentKb > idleResidentKb + 1024 && Clock::now() < settled) {
    std::this_thread::sleep_for(100ms);
    residentKb = readProcessFigures(service.pid()).residentKb;
  }
  if (heapGivenBack) {
    EXPECT_LE(residentKb, idleResidentKb + 1024) << "KiB resident after the flood; idle: " << idleResidentKb;
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest,
                         ::testing::Values(FloodCase{"idle_clients", false}, FloodCase{"slow_clients", true}),
                         testing::CaseName());

// Every descriptor serves a check's client, which no flood can be made
// room from: the next client waits in the listen queue, the accept loop
// pausing rather than spinning, and is answered once one is free.
TEST_F(ClientFaultTest, OutOfDescriptorsForWholeRequestsItPausesAndAnswersOnceOneIsFree) {
  constexpr rlim_t limit = 64;
  FakeMysqlScript silent;
  silent.greeting = FakeMysqlScript::Greeting::SilentAfterGreeting;  // each check waits out its limits
  FakeMysqlServer server(silent);
  ServiceProcess service({{"MYSQL_SOCKET", server.socketPath()}}, {}, true,
                         {.fileLimit = rlimit{16, limit}, .runAs = {}});
  rlimit got{};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &got), 0);
  EXPECT_EQ(got.rlim_cur, limit) << "the service raises its soft limit to the hard one";
  Sockets checking;
  for (rlim_t i = 0; i < limit; ++i) {
    const int fd = connectToService();
    ASSERT_EQ(send(fd, checkRequest.data(), checkRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(checkRequest.size()));
    checking.fds.push_back(fd);
  }
  const long cpuBefore = readProcessFigures(service.pid()).cpuMs;
  const auto started = Clock::now();
  const HttpExchange answer = exchange(checkRequest, {.timeout = 30s});
  EXPECT_EQ(judgeAnswer(answer.received, answer.reset), AnswerKind::unhealthy) << "the silent server's answer";
  EXPECT_GE(Clock::now() - started, 900ms) << "it was answered before a descriptor was free";
  // Retrying without a pause would spin on the processor all that time.
  EXPECT_LT(readProcessFigures(service.pid()).cpuMs - cpuBefore,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() / 5)
      << "the accept loop spins instead of pausing";
  EXPECT_TRUE(service.running()) << service.standardError();
}

// A client that never sends its request is closed once it has waited the
// limit, and not before; it is answered nothing.
TEST_F(ClientFaultTest, AClientThatNeverSendsItsRequestIsClosedAtTheLimit) {
  ServiceProcess service(nodeEnvironment());
  SlowClients silent(1, checkRequest);
  silent.awaitEnded(std::chrono::duration_cast<std::chrono::milliseconds>(ClientRoom::headLimit + 30s));
  ASSERT_EQ(silent.endings().size(), 1u) << "still open past the limit";
  EXPECT_GE(silent.endings().front().lived, ClientRoom::headLimit);
  EXPECT_EQ(silent.endings().front().received, "");
}

Clock::duration median(std::vector<Clock::duration> times) {
  if (times.empty()) return {};
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

// Asks one request after another until `going` is false (or a minute passes),
// each timed; every answer must be healthy.
std::vector<Clock::duration> timeRequests(const ServiceProcess& service, const std::atomic<bool>& going,
                                          std::size_t atLeast) {
  std::vector<Clock::duration> times;
  const auto deadline = Clock::now() + 60s;
  while ((going || times.size() < atLeast) && Clock::now() < deadline) {
    const auto start = Clock::now();
    EXPECT_EQ(ask(service), AnswerKind::healthy);
    times.push_back(Clock::now() - start);
  }
  return times;
}

// 2000 clients that send their request a byte at a time. Each costs the
// service a socket and a little memory, and nobody else waits for them.
TEST_F(ClientFaultTest, SlowClientsDoNotSlowOthers) {
  constexpr std::size_t slowCount = 2000;
  const auto gap = bounded(250ms, 1000ms);
  const auto dripFor = bounded(4s, 25s);  // too short for any of them to finish its request
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);
  const std::atomic<bool> stopNow{false};
  const auto alone = timeRequests(service, stopNow, 20);

  ProcessFigures peak;
  std::vector<Clock::duration> crowded;
  {
    PeakWatch watch(service.pid());
    SlowClients slow(slowCount, checkRequest);
    std::atomic<bool> dripping{true};
    auto measuring = std::async(std::launch::async, [&] { return timeRequests(service, dripping, 20); });
    for (const auto until = Clock::now() + dripFor; Clock::now() < until;) {
      slow.drip(false);
      std::this_thread::sleep_for(gap);
    }
    dripping = false;
    crowded = measuring.get();
    peak = watch.peak();
    EXPECT_EQ(slow.open(), slowCount) << "a slow client is waited for, not dropped";
    for (const auto& ending : slow.endings()) {
      EXPECT_EQ(ending.received, "") << "an unfinished request is never answered";
      if (::testing::Test::HasFailure()) break;  // one example is enough
    }
  }  // the slow clients close here
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("[figures] slow clients: %zu; ordinary requests alone median %lld ms, among them %zu with "
              "median %lld ms; peak %ld thread(s), %ld descriptors, %ld KiB resident\n",
              slowCount, static_cast<long long>(ms(median(alone))), crowded.size(),
              static_cast<long long>(ms(median(crowded))), peak.threads, peak.descriptors, peak.peakResidentKb);
  EXPECT_LE(median(crowded), 5 * median(alone) + 50ms) << "slow clients must not hold up the others";
  EXPECT_GE(peak.descriptors, static_cast<long>(slowCount)) << "all of them were connected at once";
  EXPECT_EQ(peak.threads, 1);
  expectBackToIdle(service, idle, serverConnections);
}

enum class Expect {
  answer,            // a valid request head: the node's answer, whatever follows it
  badRequest,        // 400
  tooLarge,          // 431
  unanswered,        // no answer while the client waits; a silent close once it ends its side
  refusedOrUnanswered,  // 400, 431 or unanswered: anything but a check
};

struct HostileCase {
  std::string name;
  std::string bytes;
  Expect expect;
  bool endlessBody = false;  // after the bytes, keep sending until the service closes
};

std::string bytes(std::initializer_list<unsigned char> list) { return {list.begin(), list.end()}; }

// The start of a TLS 1.2 ClientHello as a browser sends it, up to its cipher list.
std::string tlsClientHello() {
  std::string hello = bytes({0x16, 0x03, 0x01, 0x00, 0x4a, 0x01, 0x00, 0x00, 0x46, 0x03, 0x03});
  hello += std::string(32, '\x5a');                      // client random
  hello += bytes({0x00, 0x00, 0x04, 0xc0, 0x2f, 0x00, 0xff, 0x01, 0x00, 0x00, 0x19});
  hello += std::string(25, '\x00');
  return hello;
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases = {
      {"huge_target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", Expect::tooLarge},
      {"control_byte_in_target", "GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", Expect::badRequest},
      {"delete_byte_in_method", "G\x7fT / HTTP/1.1\r\nHost: x\r\n\r\n", Expect::badRequest},
      {"control_byte_in_header_value", "GET / HTTP/1.1\r\nHost: a\x02z\r\n\r\n", Expect::badRequest},
      {"nul_in_header_name", std::string("GET / HTTP/1.1\r\nHo\0st: x\r\n\r\n", 29), Expect::badRequest},
      {"bare_cr_ends_a_line", "GET / HTTP/1.1\rHost: x\r\n\r\n", Expect::badRequest},
      {"http_0_9_line_then_waiting", "GET /index.html\r\n", Expect::badRequest},
      {"http_2_preface_and_settings", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes({0, 0, 0, 4, 0, 0, 0, 0, 0}),
       Expect::badRequest},
      {"tls_client_hello_then_waiting", tlsClientHello(), Expect::badRequest},
      {"cut_off_halfway_then_waiting", "GET / HTTP/1.1\r\nHos", Expect::unanswered},
      {"nothing_at_all", "", Expect::unanswered},
      {"broken_chunked_body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nno chunk\r\n",
       Expect::answer},
      {"binary_body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n" + bytes({0, 1, 0xff, 0xfe, 0x7f, 0x1b}),
       Expect::answer},
      {"body_longer_than_said", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nabcdefGET / HTTP/1.1\r\n\r\n",
       Expect::answer},
      {"endless_body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n", Expect::answer, true},
      {"endless_chunked_body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffff\r\n",
       Expect::answer, true},
  };
  std::mt19937 random(9200);  // fixed: the same bytes every run
  for (int i = 0; i < 8; ++i) {
    std::string blob(std::uniform_int_distribution<std::size_t>(1, 3000)(random), '\0');
    for (char& c : blob) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    cases.push_back({"random_bytes_" + std::to_string(i), blob, Expect::refusedOrUnanswered});
  }
  return cases;
}

// How long a client that sent all it will send waits before ending its side.
constexpr auto quietFor = 1500ms;

struct HostileResult {
  HttpExchange got;
  Clock::duration lived{};
};

// Sends the bytes (and, for an endless body, more for as long as the
// service takes them), reads until the service closes or resets.
HostileResult sendHostile(const HostileCase& c) {
  const int fd = connectToService();
  const auto start = Clock::now();
  std::atomic<bool> reading{true};
  std::thread sender([&] {
    send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    const std::string filler(16 << 10, 'x');
    const auto until = Clock::now() + 10s;
    while (c.endlessBody && reading && Clock::now() < until) {
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, 100) == 1 && send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        break;
    }
    // Then wait, and end our side: a request still unfinished has nobody left to answer.
    for (const auto quietUntil = Clock::now() + quietFor; reading && Clock::now() < quietUntil;)
      std::this_thread::sleep_for(10ms);
    shutdown(fd, SHUT_WR);
  });
  HostileResult result;
  try {
    result.got = exchangeOn(dup(fd), "", {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              quietFor + 10s)});
  } catch (const std::runtime_error& error) {
    result.got.received = std::string("(still open) ") + error.what();
  }
  result.lived = Clock::now() - start;
  reading = false;
  sender.join();
  close(fd);
  return result;
}

void expectAsTold(const HostileCase& c, const HostileResult& result) {
  SCOPED_TRACE(c.name);
  const std::string& received = result.got.received;
  const bool badRequest = received.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0;
  const bool tooLarge = received.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0) == 0;
  const bool unanswered = received.empty() && !result.got.reset && result.lived >= quietFor;
  switch (c.expect) {
    case Expect::answer:
      EXPECT_EQ(judgeAnswer(received, false), AnswerKind::healthy) << received;
      if (!c.endlessBody) {
        EXPECT_FALSE(result.got.reset);
      }
      break;
    case Expect::badRequest:
      EXPECT_TRUE(badRequest) << received;
      break;
    case Expect::tooLarge:
      EXPECT_TRUE(tooLarge) << received;
      break;
    case Expect::unanswered:
      EXPECT_TRUE(unanswered) << received << " after " << result.lived.count() << " ns";
      break;
    case Expect::refusedOrUnanswered:
      EXPECT_TRUE(badRequest || tooLarge || unanswered) << received;
      break;
  }
  if (c.expect != Expect::unanswered && c.expect != Expect::refusedOrUnanswered) {
    EXPECT_LT(result.lived, quietFor + 5s) << "answered, then closed once the client ends its side";
  }
}

// Each hostile client gets 400, 431 or a close and never a check; valid
// heads with broken or endless bodies get the node's answer. All at once,
// while an ordinary client keeps asking.
TEST(HostileClientTest, GetRefusedOrNoAnswerWithoutACheckWhileOthersAreAnswered) {
  FakeMysqlScript healthy;
  healthy.rows = {{"wsrep_cluster_status", "Primary"}, {"wsrep_local_state_comment", "Synced"}, {"wsrep_ready", "ON"}};
  FakeMysqlServer fake(healthy);
  ServiceProcess service({{"MYSQL_SOCKET", fake.socketPath()}});
  const auto fakeConnectionsOpen = [&fake] {
    const long seen = static_cast<long>(fake.connections().size());
    return fake.waitForEndedConnections(static_cast<std::size_t>(seen), 0ms) ? 0L : 1L;
  };
  const Footprint idle = idleFootprint(service, fakeConnectionsOpen);
  const std::size_t connectionsBefore = fake.connections().size();

  const auto cases = hostileCases();
  std::vector<std::future<HostileResult>> results;
  for (const auto& c : cases) results.push_back(std::async(std::launch::async, sendHostile, std::cref(c)));
  std::atomic<bool> going{true};
  auto ordinary = std::async(std::launch::async, [&] {
    std::size_t answered = 0;
    for (const auto until = Clock::now() + 60s; going && Clock::now() < until; ++answered) {
      EXPECT_EQ(ask(service), AnswerKind::healthy);
      std::this_thread::sleep_for(200ms);
    }
    return answered;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) expectAsTold(cases[i], results[i].get());
  going = false;
  const std::size_t ordinaryAnswered = ordinary.get();

  const auto answers = std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.expect == Expect::answer; });
  EXPECT_GE(ordinaryAnswered, 3u) << "ordinary requests were answered all along";
  EXPECT_EQ(fake.connections().size() - connectionsBefore, 2 * (static_cast<std::size_t>(answers) + ordinaryAnswered))
      << "two connections for each answered request, none for the others";
  expectBackToIdle(service, idle, fakeConnectionsOpen);
}

enum class Leave {
  beforeSending,
  midRequest,
  afterRequest,      // while the check runs
  onFirstByte,       // while the answer is being written
  whileLingering,    // after the answer, while the service drains what it still sends
};

struct LeaveCase {
  std::string name;
  Leave when;
  bool reset;  // leave with a reset (SO_LINGER 0) instead of a close
};

void leaveAt(const LeaveCase& c, std::mt19937& random) {
  const int fd = connectToService();
  const std::string halfRequest = checkRequest.substr(0, 20);
  const auto readOrTimeOut = [fd](char* buffer, std::size_t size) {
    pollfd readable{fd, POLLIN, 0};
    return poll(&readable, 1, 10000) == 1 ? recv(fd, buffer, size, 0) : -1;
  };
  char buffer[4096];
  switch (c.when) {
    case Leave::beforeSending:
      break;
    case Leave::midRequest:
      send(fd, halfRequest.data(), halfRequest.size(), MSG_NOSIGNAL);
      break;
    case Leave::afterRequest:
      send(fd, checkRequest.data(), checkRequest.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      break;
    case Leave::onFirstByte:
      send(fd, checkRequest.data(), checkRequest.size(), MSG_NOSIGNAL);
      readOrTimeOut(buffer, 1);
      break;
    case Leave::whileLingering:
      send(fd, checkRequest.data(), checkRequest.size(), MSG_NOSIGNAL);
      while (readOrTimeOut(buffer, sizeof buffer) > 0) {
      }
      send(fd, halfRequest.data(), halfRequest.size(), MSG_NOSIGNAL);
      break;
  }
  if (c.reset) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);
}

// Clients leave, by close or by reset, at every point of the exchange, many
// times over and many at once.
TEST_F(ClientFaultTest, ClientsLeavingAtEveryPointLeaveNothingBehind) {
  std::vector<LeaveCase> cases;
  for (const auto& [name, when] : {std::pair{"before_sending", Leave::beforeSending},
                                   {"mid_request", Leave::midRequest},
                                   {"during_the_check", Leave::afterRequest},
                                   {"on_the_first_answer_byte", Leave::onFirstByte},
                                   {"while_the_service_lingers", Leave::whileLingering}}) {
    cases.push_back({std::string(name) + "_by_close", when, false});
    cases.push_back({std::string(name) + "_by_reset", when, true});
  }
  const int rounds = bounded(20, 300);
  ServiceProcess service(nodeEnvironment());
  const Footprint idle = idleFootprint(service, serverConnections);
  const long abortedBefore = abortedOnServer();

  ProcessFigures peak;
  {
    PeakWatch watch(service.pid());
    std::vector<std::thread> leavers;
    for (unsigned seed = 0; seed < 16; ++seed) {
      leavers.emplace_back([&, seed] {
        std::mt19937 random(seed);
        for (int round = 0; round < rounds; ++round)
          for (const auto& c : cases) leaveAt(c, random);
      });
    }
    for (auto& leaver : leavers) leaver.join();
    peak = watch.peak();
  }
  std::printf("[figures] leaving clients: %d exchanges; peak %ld thread(s), %ld descriptors, %ld KiB resident\n",
              16 * rounds * static_cast<int>(cases.size()), peak.threads, peak.descriptors, peak.peakResidentKb);
  EXPECT_TRUE(service.running()) << service.standardError();
  EXPECT_EQ(peak.threads, 1);
  EXPECT_EQ(ask(service), AnswerKind::healthy);
  // The checks of clients that left ran to their end and said goodbye to the server.
  EXPECT_EQ(abortedOnServer(), abortedBefore);
  EXPECT_EQ(service.standardError().find("[mysql]"), std::string::npos) << service.standardError();
  expectBackToIdle(service, idle, serverConnections);
}

}  // namespace
}  // namespace vellorin
