#pragma once
// Small helpers shared by the benchmark programs: clocks, percentiles, the
// key=value lines the driver script reads, and a process's figures from /proc.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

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

// What /proc says about another process (the service under load).
struct ProcessFigures {
  double cpuSeconds = 0;   // utime + stime
  double systemSeconds = 0;  // stime: in the kernel on the process's behalf
  long residentKiB = 0;    // VmRSS
  long anonymousKiB = 0;   // RssAnon: the heap and stacks, without mapped files
  long threads = 0;
  long descriptors = 0;
};

inline ProcessFigures readProcess(int pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may itself hold spaces and ')'.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      for (int index = 3; fields >> field; ++index) {
        if (index < 14) continue;  // utime and stime are fields 14 and 15
        const double seconds = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
        if (index == 14 || index == 15) figures.cpuSeconds += seconds;
        if (index == 15) figures.systemSeconds = seconds;
        if (index == 15) break;
      }
    }
  }
  {
    std::ifstream in(base + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) figures.residentKiB = std::stol(line.substr(6));
      if (line.rfind("RssAnon:", 0) == 0) figures.anonymousKiB = std::stol(line.substr(8));
      if (line.rfind("Threads:", 0) == 0) figures.threads = std::stol(line.substr(8));
    }
  }
  if (DIR* fds = opendir((base + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') ++figures.descriptors;
    closedir(fds);
  }
  return figures;
}

}  // namespace bench
