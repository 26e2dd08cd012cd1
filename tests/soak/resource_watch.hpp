// Once a second, what each node's service holds (resident memory, heap,
// descriptors, threads, read from /proc) and what its server counts
// (connections, aborted clients and connects, from the observer's latest
// answer): the series the soak checks for flatness and draws.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "node_observer.hpp"
#include "service_slot.hpp"
#include "soak_clock.hpp"

namespace vellorin::soak {

struct ResourcePoint {
  Nanos at = 0;
  int node = 0;
  long residentKb = -1, heapKb = -1, descriptors = -1, threads = -1;  // -1: the service was not running
  long serverConnections = -1, abortedClients = -1, abortedConnects = -1;
};

class ResourceWatch {
 public:
  ResourceWatch(std::vector<ServiceSlot*> services, std::vector<NodeObserver*> observers);
  ~ResourceWatch();
  ResourceWatch(const ResourceWatch&) = delete;
  ResourceWatch& operator=(const ResourceWatch&) = delete;

  std::vector<ResourcePoint> points() const;

 private:
  void sample();

  std::vector<ServiceSlot*> services_;
  std::vector<NodeObserver*> observers_;
  mutable std::mutex mutex_;
  std::vector<ResourcePoint> points_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vellorin::soak
