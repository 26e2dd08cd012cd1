#include "resource_watch.hpp"

#include "process_watch.hpp"

namespace vellorin::soak {

ResourceWatch::ResourceWatch(std::vector<ServiceSlot*> services, std::vector<NodeObserver*> observers)
    : services_(std::move(services)), observers_(std::move(observers)), thread_([this] {
        while (!stop_) {
          sample();
          for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

ResourceWatch::~ResourceWatch() {
  stop_ = true;
  thread_.join();
}

void ResourceWatch::sample() {
  std::vector<ResourcePoint> taken;
  for (std::size_t i = 0; i < services_.size(); ++i) {
    ResourcePoint point;
    point.at = now();
    point.node = services_[i]->node();
    if (const pid_t pid = services_[i]->pid(); pid > 0) {
      try {
        const testing::ProcessFigures figures = testing::readProcessFigures(pid);
        point.residentKb = figures.residentKb;
        point.heapKb = figures.heapKb;
        point.descriptors = figures.descriptors;
        point.threads = figures.threads;
      } catch (const std::exception&) {
        // killed between the two reads: a gap in the series
      }
    }
    const StateSample latest = observers_[i]->latest();
    point.serverConnections = latest.threadsConnected;
    point.abortedClients = latest.abortedClients;
    point.abortedConnects = latest.abortedConnects;
    taken.push_back(point);
  }
  std::lock_guard guard(mutex_);
  points_.insert(points_.end(), taken.begin(), taken.end());
}

std::vector<ResourcePoint> ResourceWatch::points() const {
  std::lock_guard guard(mutex_);
  return points_;
}

}  // namespace vellorin::soak
