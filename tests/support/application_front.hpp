// A real HAProxy in front of a Galera cluster whose nodes take clients over
// TCP, in one of three ways of checking the nodes, with a reader and a
// writer proxy over the nodes' own addresses; and the events an operator or
// a fault brings to one node, each with its recovery.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "application_load.hpp"
#include "galera_node.hpp"
#include "haproxy_process.hpp"
#include "service_on_veth.hpp"

namespace vellorin::testing {

enum class CheckSetUp {
  // vellorin with the package's settings (drain file, rejecting nodes out,
  // paths); the reader checks /ready, the writer /write.
  packageDefaults,
  // vellorin with only its socket and account; both check /.
  noSettings,
  // No vellorin: HAProxy's own mysql-check logs in to each node.
  mysqlCheck,
};
const char* setUpName(CheckSetUp setUp);

// HAProxy's check timing: `inter`, `fall`, `rise` and `timeout check`.
struct CheckTiming {
  std::chrono::milliseconds inter{2000};
  int fall = 2;
  int rise = 2;
  std::chrono::milliseconds timeout{3000};
};

// The accounts every set-up logs in with, created once on the cluster:
// vellorin's (no privileges), the one HAProxy's mysql-check names (no
// password, no privileges) and the application's, with its schema.
void prepareFrontAccounts(const GaleraCluster& cluster);

// HAProxy's configuration: proxy "reader" on 127.0.0.1:3306 over every node,
// proxy "writer" on 127.0.0.1:3307 with node 1 active and the others backup.
// checkAddresses: where each node's vellorin answers (none for mysqlCheck).
std::string frontConfiguration(CheckSetUp setUp, const CheckTiming& timing, int nodes,
                               const std::vector<std::string>& checkAddresses);

class ApplicationFront {
 public:
  // Starts each node's vellorin as the set-up has it (its drain file in
  // drainDirectory), then HAProxy.
  ApplicationFront(const GaleraCluster& cluster, CheckSetUp setUp, const CheckTiming& timing,
                   const std::string& drainDirectory);
  ~ApplicationFront();  // stops HAProxy, then the services
  ApplicationFront(const ApplicationFront&) = delete;
  ApplicationFront& operator=(const ApplicationFront&) = delete;

  const HaproxyProcess& haproxy() const { return *haproxy_; }
  // The file whose presence drains the node under packageDefaults.
  std::string drainFile(int node) const;
  // The application's endpoints and account.
  ApplicationLoadOptions loadOptions() const;
  // Waits until every server of both proxies is UP; false when the limit passes first.
  bool awaitAllUp(std::chrono::milliseconds limit) const;
  // Every server's state and last check, one per line.
  std::string describeServers() const;

 private:
  const std::string drainDirectory_;
  std::vector<std::unique_ptr<ServiceOnVeth>> services_;
  std::unique_ptr<HaproxyProcess> haproxy_;
};

enum class NodeEvent { desync, rejectQueries, drain, readOnly, stop, kill };
const std::vector<NodeEvent>& allNodeEvents();
const char* eventName(NodeEvent event);
const char* recoveryName(NodeEvent event);
// A drain file means something only to vellorin.
bool appliesTo(NodeEvent event, CheckSetUp setUp);

// Brings the event to the node; returns the moment it took effect.
std::chrono::steady_clock::time_point applyEvent(NodeEvent event, const GaleraCluster& cluster,
                                                 const ApplicationFront& front, int node);
// Undoes it (a killed server is started again and has rejoined on return);
// returns the moment the recovery began.
std::chrono::steady_clock::time_point recoverFromEvent(NodeEvent event, const GaleraCluster& cluster,
                                                       const ApplicationFront& front, int node);

}  // namespace vellorin::testing
