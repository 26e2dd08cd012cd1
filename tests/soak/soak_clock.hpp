// Every time the soak records, on one clock: the steady clock, which on Linux
// is CLOCK_MONOTONIC, the clock the wire witness stamps its lines with, so
// that the service's own evidence and the soak's records line up exactly.
#pragma once

#include <chrono>
#include <cstdint>

namespace vellorin::soak {

using Nanos = std::int64_t;

inline Nanos now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr Nanos milliseconds(std::int64_t count) { return count * 1000000; }
constexpr Nanos seconds(double count) { return static_cast<Nanos>(count * 1e9); }
inline double toSeconds(Nanos span) { return static_cast<double>(span) / 1e9; }

// A span of time, both ends included.
struct Window {
  Nanos from;
  Nanos to;
  bool overlaps(const Window& other) const { return from <= other.to && other.from <= to; }
  bool contains(Nanos at) const { return from <= at && at <= to; }
  bool within(const Window& other) const { return other.from <= from && to <= other.to; }
};

}  // namespace vellorin::soak
