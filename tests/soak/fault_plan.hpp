// The faults an operator's cluster goes through, in a random order and with
// random lengths drawn from a seed: the same seed gives the same plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellorin::soak {

enum class FaultKind {
  desync,           // SET GLOBAL wsrep_desync=ON, then OFF
  isolate,          // the node cut off the others (gmcast.isolate or a packet filter), then let rejoin
  killAndIst,       // the server SIGKILLed, restarted, rejoining by IST
  wipeAndSst,       // the server SIGKILLed, its state thrown away, rejoining by SST
  quorumLoss,       // two servers SIGKILLed; the survivor bootstrapped, the others rejoin it
  stall,            // the server SIGSTOPped for 0.5 to 3 s
  fullConnections,  // max_connections filled with idle sessions
  socketMissing,    // the socket file renamed away and back
  serviceKill,      // vellorin itself SIGKILLed and started again
  drain,            // the service's drain file created, then removed (only where the service has one)
  clientFlood,      // idle and slow clients, twice the service's descriptors, from eight addresses
};
inline constexpr FaultKind everyFault[] = {
    FaultKind::desync,     FaultKind::isolate,         FaultKind::killAndIst,
    FaultKind::wipeAndSst, FaultKind::quorumLoss,      FaultKind::stall,
    FaultKind::fullConnections, FaultKind::socketMissing, FaultKind::serviceKill,
    FaultKind::clientFlood,
};
const char* faultName(FaultKind kind);

struct PlannedFault {
  FaultKind kind;
  int node;            // the node it strikes (for quorum loss: the survivor)
  double holdSeconds;  // how long it lasts before it is undone
  double pauseAfter;   // quiet seconds once the cluster is healthy again
  int donor = 0;       // for wipe+SST: the node asked to give the state, or 0 for Galera's choice
};

// Deterministic draws from a seed, the same on every machine and library.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double between(double low, double high);
  int below(int bound);

 private:
  std::uint64_t state_;
};

// One cycle: every fault once, in a random order. `drainNodes` are the
// nodes whose service has a drain file: with any, the cycle drains one of
// them too. `donorNodes` are those whose service keeps donors in: with any,
// the wipe+SST strikes another node and asks one of them to give the state,
// so that the cycle meets a kept-in donor. With neither, the cycle is what
// it always was for the seed.
std::vector<PlannedFault> planCycle(Dice& dice, int nodes, const std::vector<int>& drainNodes = {},
                                    const std::vector<int>& donorNodes = {});

}  // namespace vellorin::soak
