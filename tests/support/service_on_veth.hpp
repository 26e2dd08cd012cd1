// The real vellorin in a network namespace of its own, reachable from ours
// at an address of its own over a veth pair, as a load balancer reaches a
// node's vellorin on another host. Its port is fixed, so one per node
// needs one namespace per node.
#pragma once

#include <map>
#include <string>

#include "service_process.hpp"

namespace vellorin::testing {

class ServiceOnVeth {
 public:
  // Slot k (1 to 62) names our end of the pair "check-k", with address
  // 192.0.2.(4k+1)/30; the service's end is its eth0, 192.0.2.(4k+2).
  // Returns once port 9200 answers there from our namespace.
  ServiceOnVeth(const std::map<std::string, std::string>& environment, int slot);
  ~ServiceOnVeth();  // removes the pair, then kills the service
  ServiceOnVeth(const ServiceOnVeth&) = delete;
  ServiceOnVeth& operator=(const ServiceOnVeth&) = delete;

  const std::string& address() const { return address_; }

 private:
  ServiceProcess service_;
  std::string link_;
  std::string address_;
};

}  // namespace vellorin::testing
