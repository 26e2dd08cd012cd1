#include "load_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "service_process.hpp"

namespace vellorin::testing {

namespace {

constexpr std::size_t oddityLimit = 10;

bool headerIs(const HttpAnswer& answer, std::size_t index, const char* name, const std::string& value) {
  return answer.headers[index].first == name && answer.headers[index].second == value;
}

}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::healthy: return "healthy";
    case Outcome::unhealthy: return "unhealthy";
    case Outcome::malformed: return "malformed";
    case Outcome::reset: return "reset";
    case Outcome::noAnswer: return "no answer";
    case Outcome::noConnection: return "no connection";
  }
  return "?";
}

Outcome judgeAnswer(const std::string& received, bool reset) {
  if (reset) return Outcome::reset;
  const auto answer = parseAnswer(received);
  if (!answer || answer->headers.size() != 4) return Outcome::malformed;
  const bool healthy = answer->statusLine == "HTTP/1.1 200 OK" && answer->body == "OK\n";
  const bool unhealthy = answer->statusLine == "HTTP/1.1 503 Service Unavailable" && answer->body == "FAIL\n";
  const bool headersRight = headerIs(*answer, 0, "Content-Type", "text/plain") &&
                            headerIs(*answer, 1, "Connection", "close") && answer->headers[2].first == "Date" &&
                            !answer->headers[2].second.empty() &&
                            headerIs(*answer, 3, "Content-Length", std::to_string(answer->body.size()));
  if (!headersRight) return Outcome::malformed;
  return healthy ? Outcome::healthy : unhealthy ? Outcome::unhealthy : Outcome::malformed;
}

long LoadReport::count(Outcome outcome) const {
  return std::count_if(records.begin(), records.end(), [outcome](const auto& r) { return r.outcome == outcome; });
}

long LoadReport::failures() const {
  return static_cast<long>(records.size()) - count(Outcome::healthy) - count(Outcome::unhealthy);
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
    RequestRecord record{Clock::now(), {}, Outcome::noConnection};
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
        record.outcome = Outcome::noAnswer;
        detail = error.what();
      }
    }
    record.end = Clock::now();
    if (record.outcome != Outcome::healthy && record.outcome != Outcome::unhealthy && odd.size() < oddityLimit)
      odd.push_back(std::string(outcomeName(record.outcome)) + ": " + detail);
    mine.push_back(record);
  }
  std::lock_guard lock(mutex_);
  report_.records.insert(report_.records.end(), mine.begin(), mine.end());
  for (auto& text : odd)
    if (report_.oddities.size() < oddityLimit) report_.oddities.push_back(std::move(text));
}

}  // namespace vellorin::testing
