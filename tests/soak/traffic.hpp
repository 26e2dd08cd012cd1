// The load balancers' side: on every node, pollers that each ask every 100
// to 500 ms (HAProxy's OPTIONS over HTTP/1.0, a Kubernetes probe's GET,
// HEAD), and every few seconds a burst of 50 to 200 requests at once to one
// node. Every exchange is recorded with its node, its kind, the steady-clock
// window from just before connecting to the end of the answer, and the
// strictly judged outcome.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_forms.hpp"
#include "service_slot.hpp"
#include "soak_clock.hpp"

namespace vellorin::soak {

struct AnswerRecord {
  int node;
  RequestKind kind;
  Window window;
  testing::AnswerKind outcome;
};

struct Oddity {
  AnswerRecord record;
  std::string detail;  // what was received, or why nothing was
};

// Asks the service once (GET / over HTTP/1.1) from a thread of its own, so
// that the caller stays in its network namespace, and judges the answer.
testing::AnswerKind askOnce(const ServiceSlot& service);

class Traffic {
 public:
  // `seed` makes the pollers' and the bursts' random choices.
  Traffic(std::vector<ServiceSlot*> slots, unsigned long seed);
  ~Traffic();  // stops
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // Lets every exchange in progress finish, then stops.
  void stop();
  std::vector<AnswerRecord> records() const;
  std::vector<Oddity> oddities() const;

 private:
  void poller(ServiceSlot* slot, RequestKind kind, unsigned long seed);
  void bursts(unsigned long seed);
  void keep(const AnswerRecord& record, const std::string& detail);

  std::vector<ServiceSlot*> slots_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<AnswerRecord> records_;
  std::vector<Oddity> oddities_;
  std::vector<std::thread> threads_;
};

}  // namespace vellorin::soak
