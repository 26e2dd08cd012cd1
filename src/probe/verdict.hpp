#pragma once

#include <string_view>

namespace vellorin {

// Holds the outcome of one check, ready to be sent as an HTTP response.
struct CheckResult {
  int status;
  std::string_view body;  // refers to a literal, never to check state

  static constexpr CheckResult healthy() { return {200, "OK\n"}; }
  static constexpr CheckResult failed() { return {503, "FAIL\n"}; }
  static constexpr CheckResult drained() { return {404, "DRAIN\n"}; }
  friend constexpr bool operator==(const CheckResult&, const CheckResult&) = default;
};

// What one check concluded, before it becomes an answer.
enum class NodeVerdict { inService, drained, outOfService };

constexpr CheckResult resultOf(NodeVerdict verdict) {
  switch (verdict) {
    case NodeVerdict::inService:
      return CheckResult::healthy();
    case NodeVerdict::drained:
      return CheckResult::drained();
    case NodeVerdict::outOfService:
      break;
  }
  return CheckResult::failed();
}

}  // namespace vellorin
