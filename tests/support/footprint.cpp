#include "footprint.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vellorin::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

bool longRun() {
  const char* value = std::getenv("VELLORIN_LONG");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

Footprint idleFootprint(ServiceProcess& service, const ServerConnections& serverConnections) {
  // The first request builds whatever the service keeps for later (the
  // database client library's state); it is part of idle.
  EXPECT_EQ(ask(service), AnswerKind::healthy);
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

void expectSettlesAt(const ServiceProcess& service, AnswerKind wanted, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  AnswerKind last = ask(service);
  while (last != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    last = ask(service);
  }
  ASSERT_EQ(last, wanted) << "not settled within " << within.count() << " s";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(service), wanted) << "answer " << i << " after the first";
}

void expectHealthyAgain(const ServiceProcess& service, std::chrono::seconds within) {
  expectSettlesAt(service, AnswerKind::healthy, within);
}

void reportFigures(const std::string& scenario, const LoadReport& load, const ProcessFigures& peak) {
  std::string line = scenario + ": " + std::to_string(load.records.size()) + " requests";
  for (const AnswerKind outcome : {AnswerKind::healthy, AnswerKind::unhealthy, AnswerKind::malformed, AnswerKind::reset,
                                AnswerKind::noAnswer, AnswerKind::noConnection}) {
    line += ", " + std::to_string(load.count(outcome)) + " " + answerKindName(outcome);
  }
  line += "; slowest " + std::to_string(load.slowest().count()) + " ms; peak " + std::to_string(peak.threads) +
          " thread(s), " + std::to_string(peak.descriptors) + " descriptors, " +
          std::to_string(peak.peakResidentKb) + " KiB resident";
  std::printf("[figures] %s\n", line.c_str());
  ::testing::Test::RecordProperty("figures", line);
}

}  // namespace vellorin::testing
