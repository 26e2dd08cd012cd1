#include "truth_index.hpp"

#include <algorithm>

namespace vellorin::soak {

namespace {

// Samples further apart than this leave the state between them unknown.
constexpr Nanos blindGap = seconds(1);

bool desyncedInPrimary(const StateSample& s) { return healthOf(s) == testing::NodeHealth::desyncedInPrimary; }

}  // namespace

TruthIndex::TruthIndex(int node, std::vector<StateSample> samples, const std::vector<FaultRecord>& faults)
    : samples_(std::move(samples)) {
  for (const FaultRecord& fault : faults) {
    for (const NodeWindow& span : fault.unreachable)
      if (span.node == node) unreachable_.push_back(span.window);
    // From the first statement to the last: wsrep_desync may be ON anywhere in between.
    if (fault.plan.kind == FaultKind::desync && fault.plan.node == node)
      desyncedByHand_.push_back({fault.started, fault.ended});
    for (const NodeWindow& span : fault.drainedSurely)
      if (span.node == node) drainedSurely_.push_back(span.window);
    for (const NodeWindow& span : fault.drainedMaybe)
      if (span.node == node) drainedMaybe_.push_back(span.window);
  }
}

template <class Test>
bool TruthIndex::provenFor(Window window, Test test) const {
  // The observer asks one question at a time, so both ends of the samples' spans only grow.
  const auto after = std::lower_bound(samples_.begin(), samples_.end(), window.to,
                                      [](const StateSample& s, Nanos at) { return s.asked.from < at; });
  auto before = std::upper_bound(samples_.begin(), samples_.end(), window.from,
                                 [](Nanos at, const StateSample& s) { return at < s.asked.to; });
  if (after == samples_.end() || before == samples_.begin()) return false;
  --before;  // the last sample that ended at or before the window's start
  for (auto it = before; it != after + 1; ++it) {
    if (!test(*it)) return false;
    if (it != before && it->asked.from - (it - 1)->asked.to > blindGap) return false;
  }
  return true;
}

template <class Test>
bool TruthIndex::anyAround(Window window, Test test) const {
  auto after = std::lower_bound(samples_.begin(), samples_.end(), window.to,
                                [](const StateSample& s, Nanos at) { return s.asked.from < at; });
  auto before = std::upper_bound(samples_.begin(), samples_.end(), window.from,
                                 [](Nanos at, const StateSample& s) { return at < s.asked.to; });
  if (before != samples_.begin()) --before;
  if (after != samples_.end()) ++after;
  return std::any_of(before, after, test);
}

bool TruthIndex::provenHealthy(Window window) const {
  return !unreachableDuring(window) && provenFor(window, [](const StateSample& s) { return s.truth == Truth::healthy; });
}

bool TruthIndex::provenNotHealthy(Window window) const {
  return unreachableThroughout(window) || provenFor(window, [](const StateSample& s) {
           return s.truth == Truth::unhealthy || s.truth == Truth::unreachable;
         });
}

bool TruthIndex::provenDesyncedInPrimary(Window window) const {
  return !unreachableDuring(window) && provenFor(window, desyncedInPrimary);
}

bool TruthIndex::mayBeDesyncedInPrimary(Window window) const {
  return !unreachableDuring(window) && anyAround(window, desyncedInPrimary);
}

bool TruthIndex::desyncedByHandDuring(Window window) const {
  return std::any_of(desyncedByHand_.begin(), desyncedByHand_.end(), [&](const Window& w) { return window.overlaps(w); });
}

bool TruthIndex::drainedThroughout(Window window) const {
  return std::any_of(drainedSurely_.begin(), drainedSurely_.end(), [&](const Window& w) { return window.within(w); });
}

bool TruthIndex::drainedDuring(Window window) const {
  return std::any_of(drainedMaybe_.begin(), drainedMaybe_.end(), [&](const Window& w) { return window.overlaps(w); });
}

bool TruthIndex::unreachableThroughout(Window window) const {
  return std::any_of(unreachable_.begin(), unreachable_.end(), [&](const Window& w) { return window.within(w); });
}

bool TruthIndex::unreachableDuring(Window window) const {
  return std::any_of(unreachable_.begin(), unreachable_.end(), [&](const Window& w) { return window.overlaps(w); });
}

}  // namespace vellorin::soak
