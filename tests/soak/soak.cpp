// The soak: a three-node Galera cluster with one vellorin per node, each in
// a network namespace of its own, polled the way load balancers poll while
// the cluster goes through the faults operators see; every answer is judged
// against a ground truth read beside it. See docs/reliability.md.
//
//   vellorin_soak [--seed N] [--minutes M] [--out DIR] [--no-picture] [--switches-on K]
//
// Without --minutes it runs one cycle (every fault once, about three
// minutes); with it, whole cycles until M minutes have passed. With
// --switches-on K, node K's service runs with a drain file and keeps donors
// in (the other two as they ship), the cycle drains it once, and a write
// witness writes through node K throughout. The cluster then transfers
// state by mariabackup on every node (a joiner asks for its own method, and
// only that one leaves a donor writable), and the cycle's wipe+SST asks
// node K to give the state, so that K is a kept-in donor once a cycle.
// Exits 0 when every check passed, 1 when one failed, 2 on a wrong argument.
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cluster_writes.hpp"
#include "fault_runner.hpp"
#include "footprint.hpp"
#include "galera_node.hpp"
#include "judgement.hpp"
#include "node_observer.hpp"
#include "process_watch.hpp"
#include "report.hpp"
#include "resource_watch.hpp"
#include "service_slot.hpp"
#include "shell.hpp"
#include "traffic.hpp"
#include "wire_events.hpp"
#include "write_witness.hpp"

namespace vellorin::soak {
namespace {

constexpr int nodes = 3;
const std::string servicePassword = "soak-vellorin-password";
const std::string fillerPassword = "soak-filler-password";

struct Options {
  std::uint64_t seed = 0;
  double minutes = 0;
  std::string out;
  bool picture = true;
  int switchesOn = 0;  // the node whose service runs with both switches, or 0
  std::string command;
};

bool parse(int argc, char** argv, Options& options) {
  options.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  options.command = "vellorin_soak";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--minutes" && hasValue) {
      options.minutes = std::strtod(argv[++i], nullptr);
    } else if (arg == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (arg == "--no-picture") {
      options.picture = false;
    } else if (arg == "--switches-on" && hasValue) {
      options.switchesOn = std::atoi(argv[++i]);
      if (options.switchesOn < 1 || options.switchesOn > nodes) return false;
    } else {
      return false;
    }
  }
  options.command += " --seed " + std::to_string(options.seed);
  if (options.minutes > 0) options.command += " --minutes " + std::to_string(static_cast<int>(options.minutes));
  if (options.switchesOn > 0) options.command += " --switches-on " + std::to_string(options.switchesOn);
  return true;
}

std::string outputDirectory(const std::string& wanted) {
  if (!wanted.empty()) {
    testing::runCommand("mkdir -p " + testing::shellQuoted(wanted));
    return std::filesystem::absolute(wanted).string();  // the drain file's path must be absolute
  }
  std::string pattern = "/tmp/vellorin-soak-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string drainFileOf(const std::string& out, int node) { return out + "/drain-node" + std::to_string(node); }

// The service's settings: its own unprivileged password account, as in
// production, and the wire witness loaded into it; with `switches`, a drain
// file and donors kept in.
std::map<std::string, std::string> serviceEnvironment(const testing::GaleraCluster& cluster, int node,
                                                      const std::string& out, bool switches) {
  std::map<std::string, std::string> environment{
      {"MYSQL_SOCKET", cluster.socketPath(node)},
      {"MYSQL_USER", "vellorin"},
      {"MYSQL_PASSWORD", servicePassword},
      {"LD_PRELOAD", VELLORIN_WIRE_WITNESS},
      {"VELLORIN_WIRE_WITNESS", out + "/wire-node" + std::to_string(node) + ".log"},
  };
  if (switches) {
    environment["VELLORIN_DRAIN_FILE"] = drainFileOf(out, node);
    environment["VELLORIN_AVAILABLE_WHEN_DONOR"] = "1";
  }
#if defined(__SANITIZE_ADDRESS__)
  // The witness is preloaded ahead of the sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
#endif
  return environment;
}

// What a node's service and server hold with no request in flight: waits
// (generously) until the service's descriptors have been still for a while
// and, when `before` is given, until it is back at those figures (the
// service gives its heap back a second or two after the last exchange).
NodeIdle idleOf(const ServiceSlot& service, const NodeObserver& observer, const NodeIdle* before = nullptr) {
  NodeIdle idle;
  long last = -1;
  int still = 0;
  const Nanos limit = now() + seconds(30);
  while (now() < limit) {
    const auto figures = testing::readProcessFigures(service.pid());
    still = figures.descriptors == last ? still + 1 : 0;
    last = figures.descriptors;
    idle = {figures.descriptors, figures.threads, observer.latest().threadsConnected, figures.heapKb};
    const bool back = before == nullptr || (idle.descriptors == before->descriptors &&
                                            idle.serverConnections == before->serverConnections &&
                                            idle.heapKb <= before->heapKb + testing::heapSlackKb);
    if (still >= 15 && back) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return idle;
}

bool waitForHealthyCluster(const std::vector<NodeObserver*>& observers, Nanos since, Nanos limit) {
  while (now() < limit) {
    bool healthy = true;
    for (const NodeObserver* o : observers) healthy = healthy && o->healthyRun(since, 5);
    if (healthy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int run(const Options& options) {
  const std::string out = outputDirectory(options.out);
  std::printf("soak: seed %llu, output in %s\n", static_cast<unsigned long long>(options.seed), out.c_str());
  std::fflush(stdout);
  for (int k = 1; k <= nodes; ++k) {
    std::remove((out + "/wire-node" + std::to_string(k) + ".log").c_str());
    std::remove(drainFileOf(out, k).c_str());
  }

  testing::GaleraCluster cluster(
      {.nodes = nodes, .sstMethod = options.switchesOn > 0 ? "mariabackup" : std::string()});
  testing::runSql(cluster.socketPath(1), "CREATE USER 'vellorin'@'localhost' IDENTIFIED BY '" + servicePassword + "'");
  testing::runSql(cluster.socketPath(1), "CREATE USER 'filler'@'localhost' IDENTIFIED BY '" + fillerPassword + "'");
  testing::runSql(cluster.socketPath(1), "CREATE DATABASE soak");
  testing::runSql(cluster.socketPath(1),
                  "CREATE TABLE soak.ticks (id BIGINT AUTO_INCREMENT PRIMARY KEY, at DATETIME(6) NOT NULL)");

  std::vector<std::unique_ptr<NodeObserver>> observerStore;
  std::vector<std::unique_ptr<ServiceSlot>> serviceStore;
  std::vector<NodeObserver*> observers;
  std::vector<ServiceSlot*> services;
  std::vector<std::string> sockets;
  for (int k = 1; k <= nodes; ++k) {
    observerStore.push_back(std::make_unique<NodeObserver>(k, cluster.socketPath(k)));
    serviceStore.push_back(
        std::make_unique<ServiceSlot>(k, serviceEnvironment(cluster, k, out, k == options.switchesOn)));
    serviceStore.back()->start();
    observers.push_back(observerStore.back().get());
    services.push_back(serviceStore.back().get());
    sockets.push_back(cluster.socketPath(k));
  }
  if (!waitForHealthyCluster(observers, now(), now() + seconds(60))) {
    std::printf("soak: FAILED: the cluster was not healthy at the start\n");
    return 1;
  }
  RunDescription description;
  description.seed = options.seed;
  description.command = options.command;
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (askOnce(*services[i]) != testing::AnswerKind::healthy) {
      std::printf("soak: FAILED: node %zu's service did not say healthy at the start\n", i + 1);
      return 1;
    }
    description.idleBefore.push_back(idleOf(*services[i], *observers[i]));
  }

  Evidence evidence;
  std::vector<int> drainNodes, donorNodes;
  std::vector<std::string> drainFiles;
  for (const ServiceSlot* service : services) {
    evidence.switches.push_back({service->drains(), service->keepsDonors()});
    drainFiles.push_back(service->drains() ? drainFileOf(out, service->node()) : "");
    if (service->drains()) drainNodes.push_back(service->node());
    if (service->keepsDonors()) donorNodes.push_back(service->node());
  }
  evidence.writes.resize(services.size());
  std::vector<ResourcePoint> resources;
  {
    ResourceWatch resourceWatch(services, observers);
    Traffic traffic(services, options.seed);
    std::unique_ptr<ClusterWrites> writes = std::make_unique<ClusterWrites>(sockets, observers);
    // Whether a node that keeps donors in could take a write, at every moment.
    std::vector<std::unique_ptr<WriteWitness>> witnesses;
    for (const ServiceSlot* service : services)
      if (service->keepsDonors())
        witnesses.push_back(std::make_unique<WriteWitness>(service->node(), sockets[static_cast<std::size_t>(service->node() - 1)]));
    evidence.trafficFrom = now();
    std::this_thread::sleep_for(std::chrono::seconds(5));

    const FaultContext context{cluster, services, observers, "filler", fillerPassword, drainFiles};
    Dice dice(options.seed);
    bool stopped = false;
    while (!stopped) {
      const std::vector<PlannedFault> cycle = planCycle(dice, nodes, drainNodes, donorNodes);
      ++description.cycles;
      for (const PlannedFault& plan : cycle) {
        std::printf("soak: %7.1f s  cycle %d: %s on node %d for %.1f s%s\n",
                    toSeconds(now() - evidence.trafficFrom), description.cycles, faultName(plan.kind), plan.node,
                    plan.holdSeconds,
                    plan.donor == 0 ? "" : (", state from node " + std::to_string(plan.donor)).c_str());
        std::fflush(stdout);
        FaultRecord record = runFault(context, plan);
        std::printf("soak: %7.1f s    back to healthy after %.1f s; took effect: %s (%s)%s\n",
                    toSeconds(now() - evidence.trafficFrom), toSeconds(record.settled - record.ended),
                    record.tookEffect ? "yes" : "NO", record.evidence.c_str(),
                    record.failure.empty() ? "" : (" FAILED: " + record.failure).c_str());
        std::fflush(stdout);
        const bool broken = !record.failure.empty() || !record.settledInTime;
        evidence.faults.push_back(std::move(record));
        if (broken) {
          stopped = true;  // the cluster is in no state for the next fault
          break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(plan.pauseAfter));
      }
      if (toSeconds(now() - evidence.trafficFrom) >= options.minutes * 60) stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    evidence.trafficTo = now();
    traffic.stop();
    description.writes = writes->written();
    writes.reset();
    for (auto& witness : witnesses) {
      evidence.writes[static_cast<std::size_t>(witness->node() - 1)] = witness->writes();
      witness.reset();
    }
    evidence.answers = traffic.records();
    for (const Oddity& odd : traffic.oddities())
      std::printf("soak: odd answer from node %d (%s) at %.3f s: %s: %.200s\n", odd.record.node,
                  requestKindName(odd.record.kind), toSeconds(odd.record.window.to - evidence.trafficFrom),
                  testing::answerKindName(odd.record.outcome), odd.detail.c_str());
    for (std::size_t i = 0; i < services.size(); ++i)
      description.idleAfter.push_back(idleOf(*services[i], *observers[i], &description.idleBefore[i]));
    resources = resourceWatch.points();
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    evidence.truth.emplace_back(static_cast<int>(i + 1), observers[i]->samples(), evidence.faults);
    evidence.wire.push_back(readWireEvents(out + "/wire-node" + std::to_string(i + 1) + ".log"));
    const std::string errors = services[i]->standardError();
    std::printf("soak: node %zu's service wrote on standard error:\n%s", i + 1, errors.c_str());
  }
  evidence.resources = std::move(resources);
  const Judgement judgement = judge(evidence, description.idleBefore, description.idleAfter);

  const std::string table = tableOf(description, evidence, judgement);
  std::ofstream(out + "/table.md") << table;
  std::printf("\n%s\n", table.c_str());
  writePictureData(out, evidence, judgement);
  if (options.picture) {
    const std::string draw = std::string(VELLORIN_SOURCE_DIR) + "/tests/soak/draw-timeline " + testing::shellQuoted(out) +
                             " " + testing::shellQuoted(out + "/timeline.png");
    if (std::system(draw.c_str()) == 0) std::printf("soak: picture in %s/timeline.png\n", out.c_str());
    else std::printf("soak: could not draw the picture (is gnuplot installed?)\n");
  }
  for (const int node : donorNodes)
    std::printf("soak: node %d kept in as a donor: %ld answers of 200, each with a prompt write through it\n", node,
                judgement.keptInDonor200.at(static_cast<std::size_t>(node - 1)));
  for (const std::string& failure : judgement.failures) std::printf("soak: FAILED: %s\n", failure.c_str());
  std::printf("soak: %s (seed %llu)\n", judgement.failures.empty() ? "passed" : "FAILED",
              static_cast<unsigned long long>(options.seed));
  return judgement.failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace vellorin::soak

int main(int argc, char** argv) {
  vellorin::soak::Options options;
  if (!vellorin::soak::parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: vellorin_soak [--seed N] [--minutes M] [--out DIR] [--no-picture] [--switches-on K]\n");
    return 2;
  }
  vellorin::testing::raiseOwnFileLimit();  // for the bursts and the filled connections
  mysql_library_init(0, nullptr, nullptr);
  try {
    const int status = vellorin::soak::run(options);
    mysql_library_end();
    return status;
  } catch (const std::exception& error) {
    std::printf("soak: FAILED: %s (seed %llu)\n", error.what(), static_cast<unsigned long long>(options.seed));
    return 1;
  }
}
