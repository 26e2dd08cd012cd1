// Questions about one node's ground truth over a span of time, answered
// only from what was seen: the state is known at the observer's samples
// alone, so a span counts as healthy (or as not healthy) only when the
// sample that ended last before it, the first that began after it and every
// sample between say so, with no blind gap between them.
#pragma once

#include <vector>

#include "fault_runner.hpp"
#include "node_observer.hpp"
#include "soak_clock.hpp"

namespace vellorin::soak {

class TruthIndex {
 public:
  // `faults` adds the spans in which the server could not be reached
  // although the observer, on its old connection, still saw it healthy, the
  // spans of a desync by hand and those of the service's drain file.
  TruthIndex(int node, std::vector<StateSample> samples, const std::vector<FaultRecord>& faults);

  // Healthy for all of `window`, and reachable.
  bool provenHealthy(Window window) const;
  // Not healthy, or unreachable, for all of `window`.
  bool provenNotHealthy(Window window) const;
  bool unreachableThroughout(Window window) const;
  bool unreachableDuring(Window window) const;  // for some of it
  // Primary, Donor/Desynced, ON for all of `window`: a donor, or a node
  // desynced some other way, which the samples cannot tell apart.
  bool provenDesyncedInPrimary(Window window) const;
  // So for some of `window` as far as the samples tell: one of those that
  // prove a window (the last before it, those in it, the first after it)
  // says so, and the server was reachable throughout.
  bool mayBeDesyncedInPrimary(Window window) const;
  // Desynced by hand (wsrep_desync ON) for some of `window`.
  bool desyncedByHandDuring(Window window) const;
  // The service's drain file was there for all of `window`, or may have
  // been for some of it.
  bool drainedThroughout(Window window) const;
  bool drainedDuring(Window window) const;
  const std::vector<StateSample>& samples() const { return samples_; }
  const std::vector<Window>& unreachable() const { return unreachable_; }

 private:
  template <class Test>
  bool provenFor(Window window, Test test) const;
  template <class Test>
  bool anyAround(Window window, Test test) const;

  std::vector<StateSample> samples_;
  std::vector<Window> unreachable_;
  std::vector<Window> desyncedByHand_, drainedSurely_, drainedMaybe_;
};

}  // namespace vellorin::soak
