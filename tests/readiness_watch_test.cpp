// ReadinessWatch on one socket pair, directly: it wakes, cancels and lets go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "case_name.hpp"
#include "loop/readiness_watch.hpp"
#include "loop/unique_fd.hpp"

namespace vellorin {
namespace {

namespace asio = boost::asio;
using Direction = ReadinessWatch::Direction;
using namespace std::chrono_literals;

// Ours (watched) and the peer's end of a stream socket pair, both non-blocking.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours.reset(fds[0]);
    peer.reset(fds[1]);
    // Small buffers, so that filling ours takes few writes.
    const int size = 4096;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  UniqueFd ours;
  UniqueFd peer;
};

// Brings our end to where a caller waits: a read or a write that would block.
void makeWouldBlock(const SocketPair& pair, Direction direction) {
  char buffer[4096] = {};
  if (direction == Direction::read) {
    ASSERT_EQ(::recv(pair.ours.get(), buffer, sizeof buffer, 0), -1);
    ASSERT_EQ(errno, EAGAIN);
    return;
  }
  while (::send(pair.ours.get(), buffer, sizeof buffer, MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
}

// Makes our end ready in that direction: the peer sends, or drains.
void makeReady(const SocketPair& pair, Direction direction) {
  char buffer[65536];
  if (direction == Direction::read) {
    ASSERT_EQ(::send(pair.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
    return;
  }
  while (::recv(pair.peer.get(), buffer, sizeof buffer, 0) > 0) {
  }
}

struct Wait {
  bool ended = false;
  int failure = -1;  // once ended: 0 for ready, else the failure's code
};

void startWait(asio::io_context& loop, ReadinessWatch& watch, Direction direction, Wait& wait) {
  asio::co_spawn(
      loop,
      [&watch, direction, &wait]() -> asio::awaitable<void> {
        const Outcome<> ready = co_await watch.ready(direction);
        wait.failure = ready ? 0 : ready.failure().code;
        wait.ended = true;
      },
      asio::detached);
}

// Runs the loop until the wait ends or `limit` passes (a hang fails the test, not the run).
// A loop that ran out of work has stopped; each run starts it again.
bool runUntilEnded(asio::io_context& loop, const Wait& wait, std::chrono::milliseconds limit = 5s) {
  loop.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!wait.ended && std::chrono::steady_clock::now() < deadline) loop.run_one_for(deadline - std::chrono::steady_clock::now());
  return wait.ended;
}

// Lets the loop take up everything already due, without blocking.
void settle(asio::io_context& loop) {
  loop.restart();
  for (int i = 0; i < 10; ++i) loop.poll();
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

enum class Step {
  readyBeforeWait,  // readiness comes after the would-block attempt, before the wait starts
  readyDuringWait,  // the wait is in progress when readiness comes
  cancel,
  forget,        // the descriptor stays open
  closedThenForgotten,  // its owner closes it, then it is forgotten
};

struct WatchCase {
  const char* name;
  Direction direction;
  Step step;
};

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

class ReadinessWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(ReadinessWatchTest, WakesOnReadinessAndEndsWhenToldTo) {
  const WatchCase& c = GetParam();
  asio::io_context loop{1};
  SocketPair pair;
  ReadinessWatch watch(loop.get_executor());
  ASSERT_TRUE(watch.watch(pair.ours.get()));
  EXPECT_EQ(watch.descriptor(), pair.ours.get());
  makeWouldBlock(pair, c.direction);

  const int number = pair.ours.get();
  Wait wait;
  if (c.step == Step::readyBeforeWait) makeReady(pair, c.direction);
  startWait(loop, watch, c.direction, wait);
  settle(loop);
  if (c.step != Step::readyBeforeWait) {
    EXPECT_FALSE(wait.ended) << "woke with nothing ready";
  }

  switch (c.step) {
    case Step::readyBeforeWait:
      break;
    case Step::readyDuringWait:
      makeReady(pair, c.direction);
      break;
    case Step::cancel:
      watch.cancel();
      break;
    case Step::forget:
      watch.forget();
      break;
    case Step::closedThenForgotten:
      pair.ours.reset();
      watch.forget();
      break;
  }
  ASSERT_TRUE(runUntilEnded(loop, wait)) << "the wait never ended";
  const bool readied = c.step == Step::readyBeforeWait || c.step == Step::readyDuringWait;
  EXPECT_EQ(wait.failure, readied ? 0 : ECANCELED);

  if (c.step == Step::forget || c.step == Step::closedThenForgotten) {
    EXPECT_EQ(watch.descriptor(), -1);
  }
  if (c.step == Step::forget) {
    EXPECT_TRUE(isOpen(number)) << "forget() never closes";
    // Out of epoll, so it can be watched again, and waits on it still wake.
    ASSERT_TRUE(watch.watch(pair.ours.get()));
    makeWouldBlock(pair, c.direction);
    Wait again;
    startWait(loop, watch, c.direction, again);
    settle(loop);
    makeReady(pair, c.direction);
    ASSERT_TRUE(runUntilEnded(loop, again));
    EXPECT_EQ(again.failure, 0);
  }
  if (c.step == Step::closedThenForgotten) {
    // The number is free again; a new socket that takes it is watched afresh.
    SocketPair next;
    ASSERT_EQ(next.ours.get(), number) << "the new socket must take the closed one's number";
    const Outcome<> watched = watch.watch(next.ours.get());
    ASSERT_TRUE(watched) << watched.failure().text;
    makeWouldBlock(next, Direction::read);
    Wait again;
    startWait(loop, watch, Direction::read, again);
    settle(loop);
    makeReady(next, Direction::read);
    ASSERT_TRUE(runUntilEnded(loop, again));
    EXPECT_EQ(again.failure, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReadinessWatchTest,
    ::testing::Values(WatchCase{"read_ready_before_the_wait", Direction::read, Step::readyBeforeWait},
                      WatchCase{"read_ready_during_the_wait", Direction::read, Step::readyDuringWait},
                      WatchCase{"write_ready_before_the_wait", Direction::write, Step::readyBeforeWait},
                      WatchCase{"write_ready_during_the_wait", Direction::write, Step::readyDuringWait},
                      WatchCase{"read_cancelled", Direction::read, Step::cancel},
                      WatchCase{"write_cancelled", Direction::write, Step::cancel},
                      WatchCase{"read_forgotten_descriptor_open", Direction::read, Step::forget},
                      WatchCase{"write_forgotten_descriptor_open", Direction::write, Step::forget},
                      WatchCase{"read_forgotten_descriptor_closed", Direction::read, Step::closedThenForgotten},
                      WatchCase{"write_forgotten_descriptor_closed", Direction::write, Step::closedThenForgotten}),
    testing::CaseName());

TEST(ReadinessWatchWithoutDescriptor, WaitEndsAtOnceWithBadDescriptor) {
  asio::io_context loop{1};
  ReadinessWatch watch(loop.get_executor());
  Wait wait;
  startWait(loop, watch, Direction::read, wait);
  ASSERT_TRUE(runUntilEnded(loop, wait));
  EXPECT_EQ(wait.failure, EBADF);
}

TEST(ReadinessWatchWithoutDescriptor, RefusedDescriptorGivesTheReason) {
  asio::io_context loop{1};
  ReadinessWatch watch(loop.get_executor());
  const Outcome<> watched = watch.watch(-1);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.failure().code, EBADF);
  EXPECT_EQ(watched.failure().text, "epoll_ctl: Bad file descriptor");
  EXPECT_EQ(watch.descriptor(), -1);
}

}  // namespace
}  // namespace vellorin
