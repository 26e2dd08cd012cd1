// Many concurrent HTTP clients against port 9200, each asking again as soon
// as it has its answer, with every exchange timed and judged.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellorin::testing {

using Clock = std::chrono::steady_clock;

enum class Outcome {
  healthy,       // a whole, well-formed 200 "OK\n"
  unhealthy,     // a whole, well-formed 503 "FAIL\n"
  malformed,     // anything else received: cut short, wrong headers, wrong body
  reset,         // the connection ended with a reset
  noAnswer,      // neither answer nor close within the limit
  noConnection,  // the connection could not be made
};
const char* outcomeName(Outcome outcome);

// Judges what one exchange of a check request received.
Outcome judgeAnswer(const std::string& received, bool reset);

struct RequestRecord {
  Clock::time_point start;
  Clock::time_point end;
  Outcome outcome;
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

  long count(Outcome outcome) const;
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
