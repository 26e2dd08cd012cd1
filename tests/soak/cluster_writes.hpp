// A light write load (an insert every 200 ms on a healthy node), so that a
// node that rejoins has writesets to catch up on by IST and data to get by
// SST. Write errors are expected during faults and ignored.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "node_observer.hpp"

namespace vellorin::soak {

class ClusterWrites {
 public:
  // The table soak.ticks must exist.
  ClusterWrites(std::vector<std::string> sockets, std::vector<NodeObserver*> observers);
  ~ClusterWrites();
  ClusterWrites(const ClusterWrites&) = delete;
  ClusterWrites& operator=(const ClusterWrites&) = delete;

  long written() const { return written_; }

 private:
  void run();

  std::vector<std::string> sockets_;
  std::vector<NodeObserver*> observers_;
  std::atomic<bool> stop_{false};
  std::atomic<long> written_{0};
  std::thread thread_;
};

}  // namespace vellorin::soak
