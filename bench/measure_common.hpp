#pragma once
// Small helpers shared by the benchmark programs: clocks, percentiles and
// the key=value lines the driver script reads. A process's figures from
// /proc come from the test support (process_watch.hpp).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile of unsorted samples (sorted in place); 0 when empty.
inline double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size()) + 0.999999);
  return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Appends the samples to a file, one a line, for percentiles over several runs.
inline void appendSamples(const std::string& path, const std::vector<double>& samples) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  for (const double sample : samples) out << sample << '\n';
}

// One result line for the driver: "name=value".
template <class T>
void emit(std::string_view name, const T& value) {
  std::ostringstream line;
  line << name << '=' << value << '\n';
  std::fputs(line.str().c_str(), stdout);
  std::fflush(stdout);
}

// This process's CPU time (all threads), user and system.
inline double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace bench
