// The real binary on its real port, against a real Galera node (or the
// scripted server where a fault is needed), spoken to by raw sockets and curl.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <memory>
#include <sstream>
#include <regex>
#include <thread>

#include "case_name.hpp"
#include "fake_mysql_server.hpp"
#include "node_fixture.hpp"
#include "parsec.hpp"
#include "exit/exit_status.hpp"
#include "service_process.hpp"
#include "shell.hpp"
#include "slow_clients.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::ServiceProcess;

// Checks the shape only: a weekday that does not belong to the date would still match.
const std::regex httpDate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
// Used with regex_match, which must consume the whole text, so a log with even one more line does
// not match.
const std::regex startLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} starting vellorin on :9200\n)");

class ServiceTest : public testing::NodeTest {
 protected:
  // Every answer must be a whole, well-formed response with exactly these
  // headers, followed by a close (never a reset).
  static void expectAnswer(const testing::HttpExchange& got, const std::string& statusLine, const std::string& body,
                           bool headOnly = false) {
    // A client that is reset can lose bytes already sent to it, so this is checked apart from the
    // content.
    EXPECT_FALSE(got.reset);
    const auto answer = testing::parseAnswer(got.received);
    // ASSERT returns from this helper only, not from the calling test. Here it keeps the lines
    // below from dereferencing an empty optional, and the size check after it keeps the indexing
    // in range.
    ASSERT_TRUE(answer) << got.received;
    EXPECT_EQ(answer->statusLine, statusLine);
    ASSERT_EQ(answer->headers.size(), 4u) << got.received;
    EXPECT_EQ(answer->headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
    EXPECT_EQ(answer->headers[1], (std::pair<std::string, std::string>{"Connection", "close"}));
    EXPECT_EQ(answer->headers[2].first, "Date");
    EXPECT_TRUE(std::regex_match(answer->headers[2].second, httpDate)) << answer->headers[2].second;
    // The length is that of the body a GET would get, also for HEAD: with "OK\n" the header says 3
    // while the body that arrives is empty. Callers therefore pass the full body even when
    // headOnly is true.
    EXPECT_EQ(answer->headers[3], (std::pair<std::string, std::string>{"Content-Length", std::to_string(body.size())}));
    EXPECT_EQ(answer->body, headOnly ? "" : body);
  }
};

TEST_F(ServiceTest, StartLineThenServesWhateverTheArguments) {
  // The arguments ask for another port and for help. The service must ignore them all: the
  // exchange below still finds it on its usual port.
  ServiceProcess service(nodeEnvironment(), {"--port", "1", "-h", "--help"});
  EXPECT_TRUE(std::regex_match(service.standardError(), startLine)) << service.standardError();
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK", "OK\n");
}

TEST_F(ServiceTest, PortAlreadyTakenGivesStartLineErrorLineAndStatusOne) {
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier tests leave TIME_WAIT behind
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9200);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding alone might not block the port: Linux lets two sockets share an address when both set
  // SO_REUSEADDR and neither is listening. Once this one listens, a second bind fails with
  // "Address already in use".
  ASSERT_EQ(listen(blocker, 1), 0);

  // The last argument is false wherever a test expects the service to exit instead of serving.
  ServiceProcess service(nodeEnvironment(), {}, false);
  EXPECT_EQ(service.waitForExit(10s), 1);
  const std::string errors = service.standardError();
  // The log is split after its first newline so that each half can be matched whole: the start
  // line first, then exactly one error line and nothing behind it.
  const auto firstEnd = errors.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << errors;
  EXPECT_TRUE(std::regex_match(errors.substr(0, firstEnd + 1), startLine)) << errors;
  EXPECT_TRUE(std::regex_match(errors.substr(firstEnd + 1),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :9200: bind: Address already in use\n)")))
      << errors;
  close(blocker);
}

// Reads one line's value from /proc/PID/<file>, e.g. "Max open files".
std::string procField(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  // The first line that begins with the field wins, and all that follows the name is returned,
  // padding included. Callers that need a bare value put the separator into the name, as in
  // "SigIgn:\t".
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return line.substr(field.size());
  // Reached when the file cannot be opened or no line matches. A caller that passes this on to
  // std::stoull gets an exception, not a zero.
  return {};
}

TEST_F(ServiceTest, TakesEveryDescriptorAllowedAndIgnoresSigpipe) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise its hard limit
  // again. The child inherits 256 and has to raise it itself; with a hard limit of 4096, for
  // example, the test expects to read 4096 twice.
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServiceProcess service(nodeEnvironment());
  // Restored as soon as the child has started, so that the test process and later tests keep their
  // own limit. The running service is not affected by this.
  setrlimit(RLIMIT_NOFILE, &saved);
  std::istringstream limits(procField(service.pid(), "limits", "Max open files"));
  unsigned long long soft = 0, hard = 0;
  limits >> soft >> hard;
  EXPECT_EQ(soft, saved.rlim_max);
  EXPECT_EQ(hard, saved.rlim_max);
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux, so the
  // expected mask is 1 shifted by 12, or 0x1000. Comparing for equality also fails if another
  // signal is ignored.
  const unsigned long long ignored = std::stoull(procField(service.pid(), "status", "SigIgn:\t"), nullptr, 16);
  EXPECT_EQ(ignored, 1ull << (SIGPIPE - 1)) << "SIGPIPE alone is ignored";
}

std::string describeEnding(std::optional<int> waitStatus) {
  if (!waitStatus) return "still running";
  // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, so "SIG" is put in front.
  // The signal must be tested for first, because WEXITSTATUS has a meaning only for a process that
  // exited.
  if (WIFSIGNALED(*waitStatus)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(*waitStatus));
  return "exited with status " + std::to_string(WEXITSTATUS(*waitStatus));
}

struct TerminationCase {
  const char* name;
  int signal;
  bool pidOne;
  // Compared with the text from describeEnding. A process that ends itself in place of the signal
  // reports 128 plus the signal's number, as shells do: 128 + 15 = 143 for SIGTERM and 128 + 2 =
  // 130 for SIGINT.
  const char* ending;
};

void PrintTo(const TerminationCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ServiceTest already has.
class TerminationTest : public ServiceTest, public ::testing::WithParamInterface<TerminationCase> {};

// The kernel gives PID 1 of a PID namespace (a container's first process) no
// default action for these signals, so the service must end itself there.
// Elsewhere its parent must still see it killed by the signal, as before.
TEST_P(TerminationTest, EndsAtOnceWithTheUsualStatus) {
  const auto& c = GetParam();
  ServiceProcess service(nodeEnvironment(), {}, true, {.ownNetwork = false, .fileLimit = {}, .runAs = {}, .pidOne = c.pidOne});
  // Its own PID in the innermost namespace it belongs to.
  const std::string nsPid = procField(service.pid(), "status", "NSpid:\t");
  // NSpid lists the PIDs from the outermost namespace to the innermost, separated by tabs:
  // "4321\t1" yields "1". With a single PID there is no tab, rfind returns npos, and npos + 1
  // wraps to 0, so the whole text is taken.
  EXPECT_EQ(nsPid.substr(nsPid.rfind('\t') + 1), c.pidOne ? "1" : std::to_string(service.pid()));
  ASSERT_EQ(kill(service.pid(), c.signal), 0);
  // The result is not needed here: if the time runs out, describeEnding gives "still running" and
  // the comparison below fails with that text.
  service.waitForExit(5s);  // a generous bound that catches a hang
  EXPECT_EQ(describeEnding(service.waitStatus()), c.ending);
}

// As PID 1, what `unshare --fork` reports for its child: the exit status the
// service chose, since the signal itself killed nothing.
INSTANTIATE_TEST_SUITE_P(
    Signals, TerminationTest,
    ::testing::Values(TerminationCase{"sigterm", SIGTERM, false, "killed by SIGTERM"},
                      TerminationCase{"sigint", SIGINT, false, "killed by SIGINT"},
                      TerminationCase{"sigterm_as_pid_one", SIGTERM, true, "exited with status 143"},
                      TerminationCase{"sigint_as_pid_one", SIGINT, true, "exited with status 130"}),
    testing::CaseName());

struct RequestCase {
  const char* name;
  std::string request;
  // The defaults describe a GET over HTTP/1.1 to a healthy node, so a case names only what
  // differs. A request in HTTP/1.0 is answered with an HTTP/1.0 status line.
  std::string statusLine = "HTTP/1.1 200 OK";
  bool headOnly = false;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class EveryRequestTest : public ServiceTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(EveryRequestTest, GetsAFreshCheckAndItsAnswer) {
  ServiceProcess service(nodeEnvironment());
  // Read after the service has started, so that nothing from its start-up counts. If this reading
  // gives 100, the check makes connections 101 and 102, the second reading is 103, and the
  // difference is 3.
  const long before = node->statusCounter("Connections");
  expectAnswer(exchange(GetParam().request), GetParam().statusLine, "OK\n", GetParam().headOnly);
  // Two connections for the check, one for reading the counter.
  EXPECT_EQ(node->statusCounter("Connections") - before, 3) << "exactly one check per request";
}

// Method, target and Host make no difference to the answer. Nor does a body: body_never_sent
// declares a million bytes, sends three and is still answered, and expect_continue_without_body
// must get the final 200 as its first status line, with no 100 Continue before it.
INSTANTIATE_TEST_SUITE_P(
    Requests, EveryRequestTest,
    ::testing::Values(
        RequestCase{"get_root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"get_other_path", "GET /status?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"http_1_0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        RequestCase{"http_1_1_without_host", "GET / HTTP/1.1\r\n\r\n"},
        RequestCase{"head", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
        RequestCase{"head_1_0", "HEAD /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
        RequestCase{"post", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
        RequestCase{"options_star", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"options_1_0_no_host", "OPTIONS / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        RequestCase{"connect", "CONNECT db.example:3306 HTTP/1.1\r\nHost: db.example:3306\r\n\r\n"},
        RequestCase{"unknown_method", "FROB /x HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"delete", "DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"absolute_form", "GET http://node1:9200/health HTTP/1.1\r\nHost: node1\r\n\r\n"},
        RequestCase{"double_slash", "GET //x HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"dot_segments", "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n"},
        RequestCase{"chunked_body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        RequestCase{"expect_continue_without_body",
                    "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"},
        RequestCase{"body_never_sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc"}),
    testing::CaseName());

TEST_F(ServiceTest, UnhealthyNodeIsAnsweredFailWithTheSameHeaders) {
  ServiceProcess service(nodeEnvironment());
  // The state changes while one and the same service process runs, so the answers below also show
  // that no earlier result is kept: it turns to FAIL and back to OK without a restart.
  setDesync(true);
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 503 Service Unavailable", "FAIL\n");
  expectAnswer(exchange("HEAD / HTTP/1.0\r\n\r\n"), "HTTP/1.0 503 Service Unavailable", "FAIL\n", true);
  setDesync(false);
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK", "OK\n");
}

TEST_F(ServiceTest, PipelinedSecondRequestIsNeverAnswered) {
  ServiceProcess service(nodeEnvironment());
  const long before = node->statusCounter("Connections");
  const auto got = exchange("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  expectAnswer(got, "HTTP/1.1 200 OK", "OK\n");
  // A check for the second request would add two more connections and make this 5.
  EXPECT_EQ(node->statusCounter("Connections") - before, 3);
}

// A second request sent while the first one's check runs is not answered,
// and must not turn the close after the first answer into a reset.
TEST_F(ServiceTest, BytesSentDuringTheCheckDoNotResetTheAnswer) {
  testing::FakeMysqlScript stalls;
  stalls.greeting = testing::FakeMysqlScript::Greeting::SilentAfterGreeting;  // the check takes a second
  testing::FakeMysqlServer fake(stalls);
  ServiceProcess service({{"MYSQL_SOCKET", fake.socketPath()}});
  const int fd = testing::connectToService();
  const std::string first = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // Long enough for the first request to be read and its check to begin, and well short of the
  // second the check takes. The next send thus falls in the middle of the check.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  std::string received;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  // recv returns 0 after an orderly close and -1 after a reset, so the sign of the last n becomes
  // the reset flag that expectAnswer refuses. The answer is a 503 because the scripted server goes
  // silent and the check cannot succeed.
  expectAnswer({received, n < 0}, "HTTP/1.1 503 Service Unavailable", "FAIL\n");
}

TEST_F(ServiceTest, LargeBodyIsNotReadButTheResponseArrivesWholeWithoutReset) {
  ServiceProcess service(nodeEnvironment());
  // 4 MiB, sent in pieces of at most 64 KiB by the thread below while this thread reads, so that
  // neither direction waits for the other.
  const std::string body(4 << 20, 'x');
  const int fd = testing::connectToService();
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The client is still sending when the answer comes: the way a slow
  // uploader looks.
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t n = send(fd, body.data() + sent, std::min<std::size_t>(64 << 10, body.size() - sent), MSG_NOSIGNAL);
      // An error is expected here and is no failure: the service may close while the body is still
      // on its way. MSG_NOSIGNAL turns what would be a SIGPIPE, fatal to the test process, into a
      // return value.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string received;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  // Joined before the close, since the thread still uses fd: a descriptor closed under it could be
  // given out again and receive the rest of the body. The thread also refers to body, which must
  // outlive it.
  sender.join();
  close(fd);
  expectAnswer({received, n < 0}, "HTTP/1.1 200 OK", "OK\n");
}

TEST_F(ServiceTest, RequestsTheHttpLayerRefusesGetNoCheck) {
  testing::FakeMysqlServer fake({});
  ServiceProcess service({{"MYSQL_SOCKET", fake.socketPath()}});
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n";
  const struct {
    const char* name;
    // Requests with a NUL byte need an explicit length, because std::string would otherwise stop
    // at the first one. nul_in_target counts 20 bytes: 7 up to and including the x, 9 for the
    // space and version, 4 for the line ends.
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", badRequest},
      {"http_0_9", "GET /\r\n\r\n", badRequest},
      {"http_2_preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), badRequest},
      {"space_in_header_name", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", badRequest},
      {"bad_content_length", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", badRequest},
      {"nul_in_target", std::string("GET /\0x HTTP/1.1\r\n\r\n", 20), badRequest},
      {"tls_client_hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", badRequest},
      {"header_over_the_limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = exchange(c.request);
    // rfind with position 0 tests for a prefix. The expected text ends in \r\n, so the reason
    // phrase must match to its end.
    EXPECT_EQ(got.received.rfind(c.statusLine, 0), 0u) << got.received;
    EXPECT_NE(got.received.find("\r\nConnection: close\r\n"), std::string::npos) << got.received;
  }
  // A request cut off by the client's close has nobody to answer.
  const auto cutOff = exchange("GET / HTTP/1.1\r\nHost: x\r\n", {.endSendingSide = true});
  EXPECT_EQ(cutOff.received, "");
  EXPECT_FALSE(cutOff.reset);
  // Asked once, after all the cases and the cut-off request: a single connection from any of them
  // would show here.
  EXPECT_TRUE(fake.connections().empty()) << "none of these may run a check";
  EXPECT_TRUE(service.running());
}

// The environment plus the shim whose recv or accept4 throws (tests/throwing_calls_shim.cpp).
std::map<std::string, std::string> withThrowingCalls(std::map<std::string, std::string> environment) {
  environment["LD_PRELOAD"] = THROWING_CALLS_SHIM;
  // A sanitized binary insists that its sanitizer's runtime is loaded
  // first; the shim, loaded before it, passes each call on to the next
  // definition, the runtime's interceptor among them.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and this one is added behind them, separated by a colon as the
  // sanitizer's option list expects.
  environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return environment;
}

// Ends in the space that follows the time, so a message can be appended directly. Tests join
// several of these to describe a complete log.
const std::string logStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(ServiceTest, ExceptionInOneClientsSessionIsLoggedAndTheOthersAreStillServed) {
  ServiceProcess service(withThrowingCalls(nodeEnvironment()));
  const auto failed = exchange("GET /throw-in-session HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(failed.received, "") << "the session ended before it answered";
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK", "OK\n");
  EXPECT_TRUE(service.running());
  // Written once the session's frames have unwound, which may be after the
  // client saw the close, and after the next client's answer.
  std::string errors;
  // The log is read anew in each pass, until the message appears or ten seconds are over. After a
  // timeout errors holds whatever was written, and the match below fails and prints it.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       (errors = service.standardError()).find("client session failed") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  // The whole log must be these two lines, so the request that was served in between may not have
  // logged anything.
  EXPECT_TRUE(std::regex_match(errors, std::regex(logStamp + "starting vellorin on :9200\n" + logStamp +
                                                  "client session failed: recv: thrown by the test's shim\n")))
      << errors;
}

TEST_F(ServiceTest, ExceptionThatEndsTheAcceptLoopIsLoggedAndEndsTheService) {
  const struct {
    const char* thrown;  // THROWING_SHIM_ACCEPT: what the loop's first accept4 throws, before any client
    // Put into a regular expression as it stands, so a new case containing characters such as
    // parentheses or dots would have to escape them.
    const char* line;
  } cases[] = {
      {"standard", "accept loop ended: accept4: thrown by the test's shim"},
      {"other", "accept loop ended: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thrown);
    auto environment = withThrowingCalls(nodeEnvironment());
    environment["THROWING_SHIM_ACCEPT"] = c.thrown;
    ServiceProcess service(environment, {}, false);
    EXPECT_EQ(service.waitForExit(10s), 1);
    const std::string errors = service.standardError();
    const std::regex expected(logStamp + "starting vellorin on :9200\n" + logStamp + c.line + "\n");
    EXPECT_TRUE(std::regex_match(errors, expected)) << errors;
  }
}

// Never expected, since the check reports its failures as values: an
// exception that escapes a check is logged with its cause, that request is
// answered 503, and the next check goes on as ever.
TEST_F(ServiceTest, ExceptionThatEscapesACheckIsLoggedAndAnswered503) {
  auto environment = withThrowingCalls(nodeEnvironment());
  environment["THROWING_SHIM_CHECK"] = "1";
  ServiceProcess service(environment);
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 503 Service Unavailable", "FAIL\n");
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK", "OK\n");
  EXPECT_TRUE(std::regex_match(service.standardError(),
                               std::regex(logStamp + "starting vellorin on :9200\n" + logStamp +
                                          "check failed: mysql_real_connect_start: thrown by the test's shim\n")))
      << service.standardError();
}

// Memory that runs out as a client's session is spawned costs that client
// alone, as a shortage of descriptors would: the oldest client still
// waiting for its request is closed to make room, and the service goes on.
TEST_F(ServiceTest, OutOfMemoryForASessionCostsThatClientAndTheOldestWaiting) {
  auto environment = withThrowingCalls(nodeEnvironment());
  environment["THROWING_SHIM_OUT_OF_MEMORY"] = "1";
  ServiceProcess service(environment);
  // Enough sessions held that the event loop's cache of freed frames is
  // used up: the next session's frames come from the allocator.
  testing::SlowClients idle(40, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(500ms);
  const int marked = testing::connectToService("127.0.0.1", 0, "127.0.0.77");
  const auto lost = testing::exchangeOn(marked, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(lost.received, "") << "the client whose session could not be made was answered";
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK", "OK\n");
  EXPECT_TRUE(service.running());
  idle.awaitEnded(2s);
  EXPECT_EQ(idle.endings().size(), 1u) << "the oldest waiting client was not closed to make room";
  EXPECT_EQ(idle.open(), 39u);
  EXPECT_EQ(service.standardError().find("accept loop ended"), std::string::npos) << service.standardError();
}

TEST_F(ServiceTest, ClientLeavingMidCheckDoesNotShortenItOrHurtTheNext) {
  ServiceProcess service(nodeEnvironment());
  const long before = node->statusCounter("Connections");
  exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", {.closeAfterSending = true});
  // The abandoned check still makes both of its connections.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  long seen = 0;
  while ((seen = node->statusCounter("Connections") - before) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(seen, 3);
  expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK", "OK\n");
  EXPECT_TRUE(service.running());
}

TEST_F(ServiceTest, ManySimultaneousRequestsEachGetTheirOwnCheck) {
  ServiceProcess service(nodeEnvironment());
  // Read before the Connections counter, and read again only after it at the end, so that
  // connections made for this reading stay out of the exact count.
  const long abortedBefore = abortedOnServer();
  const long before = node->statusCounter("Connections");
  constexpr int clients = 40;
  // Sized in full before the threads start. Each thread writes only its own element, which needs
  // no lock as long as the vector does not grow, and the elements are read only after every thread
  // has been joined.
  std::vector<testing::HttpExchange> answers(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&answers, i] { answers[static_cast<std::size_t>(i)] = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  for (auto& thread : threads) thread.join();
  int ok = 0;
  for (const auto& answer : answers) {
    const auto parsed = testing::parseAnswer(answer.received);
    ASSERT_TRUE(parsed) << answer.received;
    // Under concurrent status queries the server now and then leaves a
    // variable out; that is its answer, and 503 is then right.
    EXPECT_TRUE(parsed->statusLine == "HTTP/1.1 200 OK" || parsed->statusLine == "HTTP/1.1 503 Service Unavailable");
    ok += parsed->statusLine == "HTTP/1.1 200 OK";
  }
  EXPECT_GE(ok, clients - 2);
  // 2 * 40 + 1 = 81, exact even when some answers were 503: a check that misses a variable has
  // still made both its connections.
  EXPECT_EQ(node->statusCounter("Connections") - before, 2 * clients + 1);
  EXPECT_EQ(abortedOnServer(), abortedBefore);
}

TEST_F(ServiceTest, BothLoopbacksAnswerARealHttpClient) {
  ServiceProcess service(nodeEnvironment());
  for (const char* url : {"http://127.0.0.1:9200/", "http://[::1]:9200/", "http://localhost:9200/any/path"}) {
    SCOPED_TRACE(url);
    // -g switches off curl's URL globbing, which would take the brackets of [::1] for a range. -w
    // appends a space and the status after the body, hence "OK\n 200".
    EXPECT_EQ(testing::runCommand(std::string("curl -sS -g --max-time 10 -w ' %{http_code}' ") + url), "OK\n 200");
  }
}

TEST_F(ServiceTest, SettingsComeFromTheEnvironment) {
  // The password contains a space, so the case user_and_password also shows that the value reaches
  // the login uncut.
  node->sql("CREATE USER IF NOT EXISTS 'checker'@'localhost' IDENTIFIED BY 'pass word'");
  struct {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* statusLine;
  } cases[] = {
      {"no_socket_there", {{"MYSQL_SOCKET", "/nonexistent/mysql.sock"}}, "HTTP/1.1 503 Service Unavailable"},
      {"default_socket_when_empty", {{"MYSQL_SOCKET", ""}}, "HTTP/1.1 503 Service Unavailable"},
      {"user_and_password", {{"MYSQL_SOCKET", node->socketPath()}, {"MYSQL_USER", "checker"}, {"MYSQL_PASSWORD", "pass word"}}, "HTTP/1.1 200 OK"},
      {"user_without_password", {{"MYSQL_SOCKET", node->socketPath()}, {"MYSQL_USER", "checker"}}, "HTTP/1.1 503 Service Unavailable"},
      {"wrong_password", {{"MYSQL_SOCKET", node->socketPath()}, {"MYSQL_USER", "checker"}, {"MYSQL_PASSWORD", "nope"}}, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(c.environment);
    const auto answer = testing::parseAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").received);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, c.statusLine);
    // Checked in every case, failed logins included: the log must not contain the configured
    // password.
    EXPECT_EQ(service.standardError().find("pass word"), std::string::npos);
  }
  node->sql("DROP USER 'checker'@'localhost'");
}

// The drain file, on the real binary and a real node: a healthy node is
// answered 404 DRAIN while the file is there, a broken one 503 all the same,
// and without the setting the file means nothing.
TEST_F(ServiceTest, DrainFileTurnsOnlyAHealthyAnswerInto404) {
  const testing::TemporaryDirectory directory;
  const std::string drainFile = directory / "drain";
  auto drained = nodeEnvironment();
  drained["VELLORIN_DRAIN_FILE"] = drainFile;
  struct {
    const char* name;
    std::map<std::string, std::string> environment;
    bool fileThere;
    bool desynced;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"healthy_drained", drained, true, false, "HTTP/1.1 404 Not Found", "DRAIN\n"},
      {"file_removed", drained, false, false, "HTTP/1.1 200 OK", "OK\n"},
      {"desynced_drained", drained, true, true, "HTTP/1.1 503 Service Unavailable", "FAIL\n"},
      {"no_setting_file_there", nodeEnvironment(), true, false, "HTTP/1.1 200 OK", "OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all cases, so each one sets the file's presence itself:
    // healthy_drained leaves the file behind and file_removed has to take it away. Removing a file
    // that is not there is no error.
    if (c.fileThere) {
      directory.create("drain");
    } else {
      std::filesystem::remove(drainFile);
    }
    if (c.desynced) setDesync(true);
    ServiceProcess service(c.environment);
    expectAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), c.statusLine, c.body);
    // Characters 5 to 7 of the status line are the version, so "HTTP/1.1 404 Not Found" becomes
    // "HTTP/1.0 404 Not Found" for this HTTP/1.0 request.
    expectAnswer(exchange("HEAD / HTTP/1.0\r\n\r\n"), std::string(c.statusLine).replace(5, 3, "1.0"), c.body, true);
    // The node outlives the case, so the next one would see 503 if this were left on.
    if (c.desynced) setDesync(false);
  }
}

// A switch whose value cannot be meant stops the service before it opens
// the port, with one line after the start-up checks that says why, and a
// status of its own, which systemd does not restart.
TEST_F(ServiceTest, SwitchThatCannotBeMeantStopsTheService) {
  for (const auto& [variable, value, line] :
       {std::tuple{"VELLORIN_AVAILABLE_WHEN_DONOR", "yes", "VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not 'yes'"},
        std::tuple{"VELLORIN_DRAIN_FILE", "drain", "VELLORIN_DRAIN_FILE must be an absolute path, not 'drain'"},
        std::tuple{"VELLORIN_PATHS", "on", "VELLORIN_PATHS must be 0 or 1, not 'on'"},
        std::tuple{"VELLORIN_MAX_RECV_QUEUE", "16 write sets",
                   "VELLORIN_MAX_RECV_QUEUE must be a count of write sets in decimal digits, not '16 write sets'"}}) {
    SCOPED_TRACE(variable);
    auto environment = nodeEnvironment();
    environment[variable] = value;
    ServiceProcess service(environment, {}, false);
    EXPECT_EQ(service.waitForExit(10s), cannotRunAsSet);
    EXPECT_TRUE(std::regex_match(service.standardError(),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::string(line) + "\n")))
        << service.standardError();
  }
}

// parsec, where both ends have it (MariaDB 11.6 on, Debian 13's Connector/C):
// the account's password is answered 200 and a wrong one 503, a refused
// login, not a method refused (which would write a [mysql] line).
TEST_F(ServiceTest, ParsecAccountLogsInWithItsPasswordOnly) {
  if (const auto missing = testing::parsecMissingFromClientLibrary()) {
    VELLORIN_SKIP_WITHOUT_PARSEC(*missing);
  }
  const std::string status =
      node->sql("SELECT PLUGIN_STATUS FROM information_schema.ALL_PLUGINS WHERE PLUGIN_NAME = 'parsec'");
  // No row at all means that the server does not know the plugin. A row with another status means
  // that it is there but not loaded.
  if (status.empty()) {
    VELLORIN_SKIP_WITHOUT_PARSEC("the server has no parsec plugin (auth_parsec, MariaDB 11.6 on)");
  }
  // The newline is part of what sql returns. An active plugin is left alone because installing it
  // a second time is an error in MariaDB.
  if (status != "ACTIVE\n") node->sql("INSTALL SONAME 'auth_parsec'");
  node->sql("CREATE USER 'signer'@'localhost' IDENTIFIED VIA parsec USING PASSWORD('parsec pass')");
  struct {
    const char* name;
    // The wrong password is the right one without its last letter, so a comparison of only the
    // beginning would be noticed.
    const char* password;
    const char* statusLine;
  } cases[] = {
      {"its_password", "parsec pass", "HTTP/1.1 200 OK"},
      {"wrong_password", "parsec pas", "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(
        {{"MYSQL_SOCKET", node->socketPath()}, {"MYSQL_USER", "signer"}, {"MYSQL_PASSWORD", c.password}});
    const auto answer = testing::parseAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").received);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, c.statusLine);
    // Both cases are held to this, the refused login too. A [mysql] line would make the log longer
    // than the start line and fail the match.
    EXPECT_TRUE(std::regex_match(service.standardError(), startLine)) << "nothing but the start line";
  }
  node->sql("DROP USER 'signer'@'localhost'");
}

}  // namespace
}  // namespace vellorin
