// The gate that bounds connections opened at once, on an event loop of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "probe/connect_gate.hpp"

namespace vellorin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Enters the gate, holds the pass for `hold`, and notes what happened.
asio::awaitable<void> visit(ConnectGate& gate, std::string name, std::chrono::milliseconds limit,
                            std::chrono::milliseconds hold, std::vector<std::string>& events) {
  auto pass = co_await gate.enter(limit);
  if (!pass) {
    events.push_back(name + " turned away");
    co_return;
  }
  events.push_back(name + " in");
  asio::steady_timer timer(co_await asio::this_coro::executor, hold);
  co_await timer.async_wait(asio::use_awaitable);
  // Noted while `pass` is still alive: it goes only when the coroutine ends, so the "in" of
  // whoever waits for the slot comes after this "out".
  events.push_back(name + " out");
}

TEST(ConnectGate, LetsInAsManyAsItHasSlotsThenTheOthersInArrivalOrder) {
  asio::io_context loop;
  auto& gate = asio::make_service<ConnectGate>(loop, 2);
  std::vector<std::string> events;
  // Spawn order is arrival order. a and b enter at 0 ms; a leaves at 50 and c takes its slot until
  // 150; b leaves at 100 and d takes its slot until 200. The shorter hold for a keeps the
  // departures apart.
  for (const char* name : {"a", "b", "c", "d"})
    asio::co_spawn(loop, visit(gate, name, 5s, name[0] == 'a' ? 50ms : 100ms, events), asio::detached);
  loop.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "b in", "a out", "c in", "b out", "d in", "c out", "d out"}));
}

TEST(ConnectGate, TurnsAwayWhoeverFindsNoSlotWithinItsLimit) {
  asio::io_context loop;
  auto& gate = asio::make_service<ConnectGate>(loop, 1);
  std::vector<std::string> events;
  asio::co_spawn(loop, visit(gate, "a", 5s, 300ms, events), asio::detached);
  asio::co_spawn(loop, visit(gate, "b", 50ms, 0ms, events), asio::detached);
  // Queued behind b, which gives up at 50 ms; a's slot, free at 300 ms, must pass to c.
  asio::co_spawn(loop, visit(gate, "c", 5s, 0ms, events), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  loop.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "b turned away", "a out", "c in", "c out"}));
  // run() returns only once no work is pending, so a 5s limit timer left behind by a or c would
  // break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Every slot is back: the next visitor gets straight in.
  std::vector<std::string> later;
  asio::co_spawn(loop, visit(gate, "e", 0ms, 0ms, later), asio::detached);
  // A loop that ran out of work stays stopped: without restart(), run() would return at once and
  // `later` would stay empty.
  loop.restart();
  loop.run();
  EXPECT_EQ(later, (std::vector<std::string>{"e in", "e out"}));
}

}  // namespace
}  // namespace vellorin
