/*
 * Reads a process's thread, memory, descriptor and processor figures from /proc, once on request
 * or repeatedly from a sampling thread. The sampler merges each reading into a stored peak under a
 * mutex, which callers can copy out at any time until the watch is destroyed.
 */
#include "process_watch.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vellorin::testing {

namespace {

// When the process looks at itself, the descriptor opendir holds is counted too.
long countDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) throw std::runtime_error("cannot read " + path);
  long count = 0;
  while (const dirent* entry = readdir(dir.get()))
    if (entry->d_name[0] != '.') ++count;
  return count;
}

struct CpuTimes {
  long totalMs = 0;
  long systemMs = 0;
};

// Fields 14 and 15 of /proc/PID/stat (user and system time in clock ticks),
// after the parenthesised command name, which may itself hold spaces.
CpuTimes cpuTimes(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Skips the parenthesis and the space, so "7 (a b) S 1" continues at "S", field 3. The loop then
  // drops the 11 fields from 3 to 13.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Multiplying first keeps fractions of a second: 250 user and 50 system ticks at 100 per second
  // give 3000 and 500 ms.
  return {(user + system) * 1000 / ticksPerSecond, system * 1000 / ticksPerSecond};
}

}  // namespace

ProcessFigures readProcessFigures(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
  ProcessFigures figures;
  for (std::string line; std::getline(status, line);) {
    const auto number = [&line] { return std::stol(line.substr(line.find(':') + 1)); };
    if (line.rfind("Threads:", 0) == 0) figures.threads = number();
    if (line.rfind("VmRSS:", 0) == 0) figures.residentKb = number();
    if (line.rfind("RssAnon:", 0) == 0) figures.heapKb = number();
    if (line.rfind("VmHWM:", 0) == 0) figures.peakResidentKb = number();
  }
  figures.descriptors = countDescriptors(pid);
  const CpuTimes cpu = cpuTimes(pid);
  figures.cpuMs = cpu.totalMs;
  figures.systemCpuMs = cpu.systemMs;
  return figures;
}

// The first reading is made in the caller's thread, so a process already gone throws here. The
// sampler is the last member, so it starts once everything it uses exists.
PeakWatch::PeakWatch(pid_t pid) : pid_(pid), peak_(readProcessFigures(pid)), sampler_([this] {
  while (!stop_) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}) {}

PeakWatch::~PeakWatch() {
  stop_ = true;
  sampler_.join();
}

void PeakWatch::sample() {
  ProcessFigures now;
  try {
    // Read before locking, so peak() never waits for /proc.
    now = readProcessFigures(pid_);
  } catch (const std::exception&) {
    return;  // gone, or between two reads of a dying process: the test sees that itself
  }
  std::lock_guard lock(mutex_);
  peak_.threads = std::max(peak_.threads, now.threads);
  peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
  peak_.residentKb = std::max(peak_.residentKb, now.residentKb);
  peak_.peakResidentKb = std::max(peak_.peakResidentKb, now.peakResidentKb);
}

ProcessFigures PeakWatch::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace vellorin::testing
