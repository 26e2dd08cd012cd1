// One node's vellorin, in a network namespace of its own, which the soak can
// kill and start again while its clients keep asking. The slot holds the
// namespace open between the two, so that clients meanwhile find the port
// closed (connection refused), as a load balancer does on a real machine.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loop/unique_fd.hpp"
#include "service_process.hpp"

namespace vellorin::soak {

// Each service's limit on open descriptors in the soak: the unit's is
// 65536, lowered here so that a client flood on a small machine passes it.
inline constexpr rlim_t serviceDescriptorLimit = 1024;

class ServiceSlot {
 public:
  ServiceSlot(int node, std::map<std::string, std::string> environment);
  ~ServiceSlot();
  ServiceSlot(const ServiceSlot&) = delete;
  ServiceSlot& operator=(const ServiceSlot&) = delete;

  int node() const { return node_; }
  // The operator's switches it runs with.
  bool drains() const { return environment_.count("VELLORIN_DRAIN_FILE") > 0; }
  bool keepsDonors() const { return environment_.count("VELLORIN_AVAILABLE_WHEN_DONOR") > 0; }
  // Starts the service and returns once it listens.
  void start();
  // SIGKILL; returns once it is gone. Its standard error is kept.
  void kill();
  // The running service's pid, or -1.
  pid_t pid() const;
  // A descriptor of the service's network namespace (the last one, when it
  // is not running), for the caller to own; invalid before the first start.
  UniqueFd network() const;
  // Standard error of every run so far.
  std::string standardError() const;
  int starts() const;

 private:
  const int node_;
  const std::map<std::string, std::string> environment_;
  mutable std::mutex mutex_;
  std::unique_ptr<testing::ServiceProcess> service_;
  UniqueFd network_;
  std::string earlierErrors_;
  int starts_ = 0;
};

}  // namespace vellorin::soak
