// Carries out planned faults on the cluster and the services, marking on the
// soak's clock when each began, was in place, was being undone, was undone
// and when every node was healthy again, and checking from the ground
// truth that it did what it was meant to.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fault_plan.hpp"
#include "galera_node.hpp"
#include "node_observer.hpp"
#include "service_slot.hpp"
#include "soak_clock.hpp"

namespace vellorin::soak {

struct NodeWindow {
  int node;
  Window window;
};

struct FaultRecord {
  PlannedFault plan;
  Nanos started = 0;   // before its first action
  Nanos applied = 0;   // once it was in place
  Nanos removing = 0;  // before the first action that undoes it
  Nanos ended = 0;     // once the last such action returned
  Nanos settled = 0;   // every node healthy again (or the limit passed)
  bool settledInTime = false;
  // Spans in which a node's server certainly could not answer its service
  // (stopped, killed, its socket gone): no 200 can be right there, and a 503
  // there has the environment as its reason.
  std::vector<NodeWindow> unreachable;
  // Spans in which a node's service was not running: no answer is right there.
  std::vector<NodeWindow> serviceDown;
  // Spans in which a node's drain file certainly was there (created, its
  // removal not begun), and those in which it may have been (its creation
  // begun, its removal not yet returned).
  std::vector<NodeWindow> drainedSurely, drainedMaybe;
  bool tookEffect = false;
  std::string evidence;  // what shows it took effect, or that it did not
  std::string failure;   // an action that failed
};

struct FaultContext {
  testing::GaleraCluster& cluster;
  std::vector<ServiceSlot*> services;
  std::vector<NodeObserver*> observers;
  std::string fillerUser, fillerPassword;  // an unprivileged account that fills max_connections
  std::vector<std::string> drainFiles;     // per node: its service's drain file, empty when it has none
};

// Carries out one fault, waits (up to a generous limit) until every node is
// healthy again, and judges from the observers whether it took effect.
FaultRecord runFault(const FaultContext& context, const PlannedFault& plan);

}  // namespace vellorin::soak
