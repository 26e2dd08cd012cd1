#include "footprint.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vellorin::testing {

namespace {

using namespace std::chrono_literals;

const std::string checkRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// What the heap may hold beyond its idle size once a scenario is over: a
// burst leaves several MiB of freed pages behind unless they are given back.
constexpr long heapSlackKb = 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator keeps freed memory in quarantine.
constexpr bool heapGivenBack = false;
#else
constexpr bool heapGivenBack = true;
#endif

Outcome askOnce(ServiceProcess& service) {
  try {
    const HttpExchange got = exchange(checkRequest, {.networkOf = service.networkOf()});
    return judgeAnswer(got.received, got.reset);
  } catch (const std::runtime_error&) {
    return Outcome::noAnswer;
  }
}

}  // namespace

bool longRun() {
  const char* value = std::getenv("VELLORIN_LONG");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

Footprint idleFootprint(ServiceProcess& service, const ServerConnections& serverConnections) {
  // The first request builds whatever the service keeps for later (the
  // database client library's state); it is part of idle.
  EXPECT_EQ(askOnce(service), Outcome::healthy);
  // The service lingers up to a second on a closed exchange.
  long descriptors = readProcessFigures(service.pid()).descriptors;
  for (int settled = 0, round = 0; settled < 10 && round < 300; ++round) {
    std::this_thread::sleep_for(20ms);
    const long now = readProcessFigures(service.pid()).descriptors;
    settled = now == descriptors ? settled + 1 : 0;
    descriptors = now;
  }
  const ProcessFigures figures = readProcessFigures(service.pid());
  return {figures.threads, figures.descriptors, serverConnections(), figures.heapKb};
}

void expectBackToIdle(ServiceProcess& service, const Footprint& idle, const ServerConnections& serverConnections,
                      std::chrono::seconds within) {
  ASSERT_TRUE(service.running()) << service.standardError();
  const auto deadline = std::chrono::steady_clock::now() + within;
  Footprint now;
  for (;;) {
    const ProcessFigures figures = readProcessFigures(service.pid());
    now = {figures.threads, figures.descriptors, serverConnections(), figures.heapKb};
    const bool back = now.threads == idle.threads && now.descriptors == idle.descriptors &&
                      now.serverConnections == idle.serverConnections;
    if (back || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now.threads, 1) << "the service starts no threads";
  EXPECT_EQ(now.descriptors, idle.descriptors) << "descriptors left open by the service";
  EXPECT_EQ(now.serverConnections, idle.serverConnections) << "connections left open on the server";
}

void expectHeapGivenBack(ServiceProcess& service, const Footprint& idle, std::chrono::seconds within) {
  if (!heapGivenBack) return;
  const auto deadline = std::chrono::steady_clock::now() + within;
  long heapKb = readProcessFigures(service.pid()).heapKb;
  while (heapKb > idle.heapKb + heapSlackKb && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    heapKb = readProcessFigures(service.pid()).heapKb;
  }
  EXPECT_LE(heapKb, idle.heapKb + heapSlackKb) << "KiB of heap kept after the load; idle: " << idle.heapKb;
}

void expectHealthyAgain(ServiceProcess& service, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  Outcome last = askOnce(service);
  while (last != Outcome::healthy && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    last = askOnce(service);
  }
  ASSERT_EQ(last, Outcome::healthy) << "still not healthy after " << within.count() << " s";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(askOnce(service), Outcome::healthy) << "answer " << i << " after the first 200";
}

void reportFigures(const std::string& scenario, const LoadReport& load, const ProcessFigures& peak) {
  std::string line = scenario + ": " + std::to_string(load.records.size()) + " requests";
  for (const Outcome outcome : {Outcome::healthy, Outcome::unhealthy, Outcome::malformed, Outcome::reset,
                                Outcome::noAnswer, Outcome::noConnection}) {
    line += ", " + std::to_string(load.count(outcome)) + " " + outcomeName(outcome);
  }
  line += "; slowest " + std::to_string(load.slowest().count()) + " ms; peak " + std::to_string(peak.threads) +
          " thread(s), " + std::to_string(peak.descriptors) + " descriptors, " +
          std::to_string(peak.peakResidentKb) + " KiB resident";
  std::printf("[figures] %s\n", line.c_str());
  ::testing::Test::RecordProperty("figures", line);
}

}  // namespace vellorin::testing
