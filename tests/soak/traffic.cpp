#include "traffic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vellorin::soak {

namespace {

using testing::AnswerKind;

constexpr int pollersPerKind = 2;
constexpr Nanos answerLimit = seconds(10);  // a hang, not a slow answer
constexpr std::size_t oddityLimit = 50;

struct Exchange {
  int fd = -1;
  Nanos sent = 0;
  Nanos ended = 0;
  std::size_t requestSent = 0;
  std::string received;
  bool done = false;
  bool reset = false;
  bool connected = false;
  std::string failure;
};

// Runs `count` exchanges of one kind at once against port 9200 in the
// namespace `network`; the calling thread moves into that namespace.
std::vector<Exchange> exchangeAtOnce(const UniqueFd& network, RequestKind kind, int count) {
  std::vector<Exchange> exchanges(static_cast<std::size_t>(count));
  const std::string& request = requestText(kind);
  const bool entered = network && setns(network.get(), CLONE_NEWNET) == 0;
  const std::string notEntered = std::string("cannot enter the service's network namespace: ") + std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9200);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& e : exchanges) {
    e.sent = now();
    if (!entered) {
      e.done = true, e.failure = notEntered, e.ended = now();
      continue;
    }
    e.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (e.fd < 0 || (connect(e.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
      e.done = true, e.failure = std::string("connect: ") + std::strerror(errno), e.ended = now();
    }
  }
  const Nanos deadline = now() + answerLimit;
  std::vector<pollfd> waiting;
  std::vector<Exchange*> owners;
  char chunk[4096];
  for (;;) {
    waiting.clear();
    owners.clear();
    for (auto& e : exchanges) {
      if (e.done) continue;
      waiting.push_back({e.fd, static_cast<short>(e.requestSent < request.size() ? POLLOUT : POLLIN), 0});
      owners.push_back(&e);
    }
    if (waiting.empty()) break;
    const Nanos left = deadline - now();
    if (left <= 0) {
      for (Exchange* e : owners) e->done = true, e->failure = "no answer within 10 s", e->ended = now();
      break;
    }
    if (poll(waiting.data(), waiting.size(), static_cast<int>(left / 1000000) + 1) <= 0) continue;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Exchange& e = *owners[i];
      if (waiting[i].revents == 0) continue;
      if (e.requestSent < request.size()) {
        if (!e.connected) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            e.done = true, e.failure = std::string("connect: ") + std::strerror(error), e.ended = now();
            continue;
          }
          e.connected = true;
        }
        const ssize_t n = send(e.fd, request.data() + e.requestSent, request.size() - e.requestSent, MSG_NOSIGNAL);
        if (n > 0) e.requestSent += static_cast<std::size_t>(n);
        // A service that closes before taking the whole request has its answer judged as it is.
        if (n < 0 && errno != EAGAIN) e.requestSent = request.size();
        continue;
      }
      const ssize_t n = recv(e.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        e.received.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        e.reset = n < 0 && errno == ECONNRESET;
        e.done = true;
        e.ended = now();
      }
    }
  }
  for (auto& e : exchanges)
    if (e.fd >= 0) close(e.fd);
  return exchanges;
}

}  // namespace

testing::AnswerKind askOnce(const ServiceSlot& service) {
  AnswerKind outcome = AnswerKind::noConnection;
  std::thread asker([&] {
    const Exchange e = exchangeAtOnce(service.network(), RequestKind::burst, 1).front();
    outcome = e.failure.empty() ? judgeAnswerTo(RequestKind::burst, e.received, e.reset, service.drains())
                                : AnswerKind::noAnswer;
  });
  asker.join();
  return outcome;
}

Traffic::Traffic(std::vector<ServiceSlot*> slots, unsigned long seed) : slots_(std::move(slots)) {
  unsigned long stream = seed * 1000;
  for (ServiceSlot* slot : slots_)
    for (RequestKind kind : {RequestKind::haproxy, RequestKind::kubernetes, RequestKind::head})
      for (int i = 0; i < pollersPerKind; ++i)
        threads_.emplace_back([this, slot, kind, s = ++stream] { poller(slot, kind, s); });
  threads_.emplace_back([this, s = ++stream] { bursts(s); });
}

Traffic::~Traffic() { stop(); }

void Traffic::stop() {
  stop_ = true;
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void Traffic::keep(const AnswerRecord& record, const std::string& detail) {
  std::lock_guard guard(mutex_);
  records_.push_back(record);
  const bool odd = record.outcome != AnswerKind::healthy && record.outcome != AnswerKind::unhealthy &&
                   record.outcome != AnswerKind::drained;
  if (odd && oddities_.size() < oddityLimit) oddities_.push_back({record, detail});
}

void Traffic::poller(ServiceSlot* slot, RequestKind kind, unsigned long seed) {
  std::mt19937_64 random(seed);
  // Pollers start spread over their first interval, as a balancer's do.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(random)));
  while (!stop_) {
    const Nanos start = now();
    const Exchange e = exchangeAtOnce(slot->network(), kind, 1).front();
    const AnswerKind outcome = e.failure.empty() ? judgeAnswerTo(kind, e.received, e.reset, slot->drains())
                            : e.connected  ? AnswerKind::noAnswer
                                           : AnswerKind::noConnection;
    keep({slot->node(), kind, {e.sent, e.ended}, outcome}, e.failure.empty() ? e.received : e.failure);
    const Nanos next = start + milliseconds(std::uniform_int_distribution<int>(100, 500)(random));
    while (!stop_ && now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Traffic::bursts(unsigned long seed) {
  std::mt19937_64 random(seed);
  while (!stop_) {
    const Nanos next = now() + milliseconds(std::uniform_int_distribution<int>(2000, 5000)(random));
    while (!stop_ && now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop_) break;
    ServiceSlot* slot = slots_[std::uniform_int_distribution<std::size_t>(0, slots_.size() - 1)(random)];
    const int count = std::uniform_int_distribution<int>(50, 200)(random);
    for (const Exchange& e : exchangeAtOnce(slot->network(), RequestKind::burst, count)) {
      const AnswerKind outcome = e.failure.empty() ? judgeAnswerTo(RequestKind::burst, e.received, e.reset, slot->drains())
                              : e.connected  ? AnswerKind::noAnswer
                                             : AnswerKind::noConnection;
      keep({slot->node(), RequestKind::burst, {e.sent, e.ended}, outcome}, e.failure.empty() ? e.received : e.failure);
    }
  }
}

std::vector<AnswerRecord> Traffic::records() const {
  std::lock_guard guard(mutex_);
  return records_;
}

std::vector<Oddity> Traffic::oddities() const {
  std::lock_guard guard(mutex_);
  return oddities_;
}

}  // namespace vellorin::soak
