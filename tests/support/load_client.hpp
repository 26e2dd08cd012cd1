// Many concurrent HTTP clients against port 9200, each asking again as soon
// as it has its answer, with every exchange timed and judged.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer.hpp"

namespace vellorin::testing {

using Clock = std::chrono::steady_clock;

struct RequestRecord {
  Clock::time_point start;
  Clock::time_point end;
  AnswerKind outcome;
};

struct LoadOptions {
  int clients = 200;
  std::chrono::milliseconds longest{60000};  // the clients stop by themselves after this at the latest
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::chrono::milliseconds answerLimit{10000};
};

struct LoadReport {
  std::vector<RequestRecord> records;  // in no particular order
  std::vector<std::string> oddities;   // the first few unexpected exchanges, for the failure message

  long count(AnswerKind outcome) const;
  // Everything but well-formed 200 and 503 answers.
  long failures() const;
  std::chrono::milliseconds slowest() const;
};

// Starts the clients at once; they run until stop() or `longest` passes.
class LoadRun {
 public:
  explicit LoadRun(LoadOptions options);
  ~LoadRun();  // stops the clients
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Lets each client finish the exchange it is in, then gathers their records.
  LoadReport stop();
  // Lets the clients run until `longest` passes, then gathers their records.
  LoadReport finish();

 private:
  void client();
  LoadReport gather();

  const LoadOptions options_;
  const Clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  LoadReport report_;
  std::vector<std::thread> clients_;
};

}  // namespace vellorin::testing
