// The ground truth: what one database node says of itself, read every 20 to
// 50 ms over a persistent connection of the observer's own, as root (root
// has the connection the server keeps for SUPER, so it stays in when the
// server is full). It uses Connector/C's nonblocking calls and waits at most
// a short budget for each step, so that a stopped or vanished server never
// blinds it for longer: a step still waiting when the budget passes yields
// a "silent" sample and goes on waiting.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "health_oracle.hpp"
#include "soak_clock.hpp"

namespace vellorin::soak {

enum class Truth {
  healthy,      // Primary, Synced, ON
  unhealthy,    // all three there, some other value
  unreachable,  // the server could not be reached or broke the connection
  silent,       // the server owes an answer past the budget (it may be stopped)
  unknown,      // an answer without one of the three (the server's own omission), or another failure
};
const char* truthName(Truth truth);

struct StateSample {
  Window asked;  // from the query's start to its answer (or to the budget's end)
  Truth truth = Truth::unknown;
  std::string clusterStatus, localState, ready;  // as the server said them; empty when left out
  // The server's counters in the same answer; -1 when it had none.
  long abortedClients = -1, abortedConnects = -1, threadsConnected = -1, maxConnectionErrors = -1;
};

// The truth of an answer the oracle judged.
Truth truthOf(testing::NodeHealth health);
// The oracle's word on a sample's values, an empty one counting as left out.
testing::NodeHealth healthOf(const StateSample& sample);

class NodeObserver {
 public:
  NodeObserver(int node, std::string socketPath);
  ~NodeObserver();
  NodeObserver(const NodeObserver&) = delete;
  NodeObserver& operator=(const NodeObserver&) = delete;

  int node() const { return node_; }
  std::vector<StateSample> samples() const;
  // Samples still open or answered at `since` or later: a query in flight
  // when a fault begins is answered (or found overdue) under it.
  std::vector<StateSample> samplesEndingSince(Nanos since) const;
  StateSample latest() const;
  // True once `count` samples in a row said healthy, after `since`.
  bool healthyRun(Nanos since, int count) const;

 private:
  void run();
  void record(StateSample sample);

  const int node_;
  const std::string socketPath_;
  mutable std::mutex mutex_;
  std::vector<StateSample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vellorin::soak
