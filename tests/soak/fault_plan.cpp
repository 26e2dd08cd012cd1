#include "fault_plan.hpp"

#include <algorithm>
#include <utility>

namespace vellorin::soak {

namespace {

struct Range {
  double low, high;
};

Range holdRange(FaultKind kind) {
  switch (kind) {
    case FaultKind::desync: return {2, 6};
    case FaultKind::isolate: return {3, 8};
    case FaultKind::killAndIst: return {1, 4};
    case FaultKind::wipeAndSst: return {1, 3};
    case FaultKind::quorumLoss: return {3, 8};
    case FaultKind::stall: return {0.5, 3};
    case FaultKind::fullConnections: return {3, 6};
    case FaultKind::socketMissing: return {2, 5};
    case FaultKind::serviceKill: return {1, 3};
    case FaultKind::drain: return {2, 5};
    case FaultKind::clientFlood: return {3, 6};
  }
  return {1, 1};
}

}  // namespace

const char* faultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::desync: return "desync";
    case FaultKind::isolate: return "isolate";
    case FaultKind::killAndIst: return "kill+IST";
    case FaultKind::wipeAndSst: return "wipe+SST";
    case FaultKind::quorumLoss: return "quorum loss";
    case FaultKind::stall: return "SIGSTOP";
    case FaultKind::fullConnections: return "connections full";
    case FaultKind::socketMissing: return "socket gone";
    case FaultKind::serviceKill: return "vellorin killed";
    case FaultKind::drain: return "drain file";
    case FaultKind::clientFlood: return "client flood";
  }
  return "?";
}

// splitmix64: small, and the same everywhere.
std::uint64_t Dice::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double Dice::between(double low, double high) {
  return low + (high - low) * static_cast<double>(next() >> 11) * 0x1.0p-53;
}

int Dice::below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }

std::vector<PlannedFault> planCycle(Dice& dice, int nodes, const std::vector<int>& drainNodes,
                                    const std::vector<int>& donorNodes) {
  std::vector<int> joiners;  // the nodes a wipe+SST with a chosen donor may strike
  for (int node = 1; node <= nodes; ++node)
    if (std::find(donorNodes.begin(), donorNodes.end(), node) == donorNodes.end()) joiners.push_back(node);
  std::vector<FaultKind> order(std::begin(everyFault), std::end(everyFault));
  if (!drainNodes.empty()) order.push_back(FaultKind::drain);
  for (std::size_t i = order.size() - 1; i > 0; --i)
    std::swap(order[i], order[static_cast<std::size_t>(dice.below(static_cast<int>(i + 1)))]);
  std::vector<PlannedFault> cycle;
  for (FaultKind kind : order) {
    const Range hold = holdRange(kind);
    const bool chosenDonor = kind == FaultKind::wipeAndSst && !donorNodes.empty() && !joiners.empty();
    const auto pick = [&dice](const std::vector<int>& from) {
      return from[static_cast<std::size_t>(dice.below(static_cast<int>(from.size())))];
    };
    const int node = kind == FaultKind::drain ? pick(drainNodes) : chosenDonor ? pick(joiners) : 1 + dice.below(nodes);
    const int donor = chosenDonor ? pick(donorNodes) : 0;
    const double holdSeconds = dice.between(hold.low, hold.high);
    // The quiet after a fault outlasts the group's own failure detection
    // (suspect 2 s, then up to 2 s to install a view, in tools/galera-node):
    // a fault that lands in the view change the last one started can leave
    // every node non-Primary, which no operator would provoke on purpose.
    cycle.push_back({kind, node, holdSeconds, dice.between(5, 8), donor});
  }
  return cycle;
}

}  // namespace vellorin::soak
