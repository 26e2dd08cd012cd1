#include "load_client.hpp"

#include <algorithm>
#include <stdexcept>

#include "service_process.hpp"

namespace vellorin::testing {

namespace {

constexpr std::size_t oddityLimit = 10;

}  // namespace

long LoadReport::count(AnswerKind outcome) const {
  return std::count_if(records.begin(), records.end(), [outcome](const auto& r) { return r.outcome == outcome; });
}

long LoadReport::failures() const {
  return static_cast<long>(records.size()) - count(AnswerKind::healthy) - count(AnswerKind::unhealthy);
}

std::chrono::milliseconds LoadReport::slowest() const {
  Clock::duration longest{};
  for (const auto& r : records) longest = std::max(longest, r.end - r.start);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

LoadRun::LoadRun(LoadOptions options) : options_(std::move(options)), deadline_(Clock::now() + options_.longest) {
  for (int i = 0; i < options_.clients; ++i) clients_.emplace_back([this] { client(); });
}

LoadRun::~LoadRun() { stop(); }

LoadReport LoadRun::stop() {
  stop_ = true;
  return gather();
}

LoadReport LoadRun::finish() { return gather(); }

LoadReport LoadRun::gather() {
  for (auto& thread : clients_) thread.join();
  clients_.clear();
  std::lock_guard lock(mutex_);
  return report_;
}

void LoadRun::client() {
  std::vector<RequestRecord> mine;
  std::vector<std::string> odd;
  while (!stop_ && Clock::now() < deadline_) {
    RequestRecord record{Clock::now(), {}, AnswerKind::noConnection};
    std::string detail;
    int fd = -1;
    try {
      fd = connectToService();
    } catch (const std::runtime_error& error) {
      detail = error.what();
    }
    if (fd >= 0) {
      try {
        const HttpExchange got = exchangeOn(fd, options_.request, {.timeout = options_.answerLimit});
        record.outcome = judgeAnswer(got.received, got.reset);
        detail = got.received;
      } catch (const std::runtime_error& error) {
        record.outcome = AnswerKind::noAnswer;
        detail = error.what();
      }
    }
    record.end = Clock::now();
    if (record.outcome != AnswerKind::healthy && record.outcome != AnswerKind::unhealthy && odd.size() < oddityLimit)
      odd.push_back(std::string(answerKindName(record.outcome)) + ": " + detail);
    mine.push_back(record);
  }
  std::lock_guard lock(mutex_);
  report_.records.insert(report_.records.end(), mine.begin(), mine.end());
  for (auto& text : odd)
    if (report_.oddities.size() < oddityLimit) report_.oddities.push_back(std::move(text));
}

}  // namespace vellorin::testing
