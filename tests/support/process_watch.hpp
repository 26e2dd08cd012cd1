// What a running process holds and has used, read from /proc: for the tests
// to show that a scenario left nothing behind and to report its peaks, and
// for the benchmark to measure the service under load.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vellorin::testing {

struct ProcessFigures {
  long threads = 0;
  long descriptors = 0;
  long residentKb = 0;
  long heapKb = 0;          // RssAnon: the heap and stacks
  long peakResidentKb = 0;  // the kernel's high-water mark since the start
  long cpuMs = 0;           // processor time used since the start, user and system
  long systemCpuMs = 0;     // the part of it spent in the kernel on the process's behalf
};

// Throws when the process is gone.
ProcessFigures readProcessFigures(pid_t pid);

// Samples a process every few milliseconds until destroyed and keeps the
// highest thread and descriptor counts seen.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid);
  ~PeakWatch();
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;

  ProcessFigures peak() const;

 private:
  void sample();

  const pid_t pid_;
  mutable std::mutex mutex_;
  ProcessFigures peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace vellorin::testing
