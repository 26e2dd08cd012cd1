#pragma once

#include <string_view>

#include "probe/settings.hpp"

namespace vellorin {

// What a request asks about the node, one question per kind of asker.
enum class Purpose {
  ready,  // may it take traffic: the answer every load balancer gets
  write,  // may it take writes: ready, and its server neither read-only nor rejecting queries
  live,   // is its server alive, whatever its part in the cluster: for a liveness probe
};

// The purpose a request target names: its path before any '?' (an
// absolute-form target's path), compared byte for byte; "/write" and
// "/live" name theirs, every other path names ready.
Purpose purposeOfTarget(std::string_view target);

// The purpose a check answers for a request that named `named`: without
// VELLORIN_PATHS every path gets the one answer, ready.
constexpr Purpose answeredPurpose(Purpose named, const ConnectionSettings& settings) {
  return settings.answerPerPath ? named : Purpose::ready;
}

// "/ready", "/write", "/live".
std::string_view pathOf(Purpose purpose);

}  // namespace vellorin
