#include "node_observer.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <random>

namespace vellorin::soak {

namespace {

constexpr Nanos budget = milliseconds(150);
constexpr std::string_view query =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_cluster_status','wsrep_local_state_comment','wsrep_ready',"
    "'Aborted_clients','Aborted_connects','Threads_connected','Connection_errors_max_connections')";

// One step of the conversation in progress, driven by the nonblocking calls.
enum class Step { none, connecting, querying, storing };

long number(const char* text) { return text == nullptr ? -1 : std::strtol(text, nullptr, 10); }

StateSample readAnswer(MYSQL_RES* result) {
  StateSample sample;
  testing::StatusRows rows;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    if (row[0] == nullptr || row[1] == nullptr) continue;
    const std::string_view name = row[0];
    rows.take(name, row[1]);
    if (name == "Aborted_clients") sample.abortedClients = number(row[1]);
    if (name == "Aborted_connects") sample.abortedConnects = number(row[1]);
    if (name == "Threads_connected") sample.threadsConnected = number(row[1]);
    if (name == "Connection_errors_max_connections") sample.maxConnectionErrors = number(row[1]);
  }
  sample.clusterStatus = rows.clusterStatus().value_or("");
  sample.localState = rows.localState().value_or("");
  sample.ready = rows.ready().value_or("");
  sample.truth = truthOf(rows.health());
  return sample;
}

// A sample with nothing but its truth.
StateSample bare(Window asked, Truth truth) {
  StateSample sample;
  sample.asked = asked;
  sample.truth = truth;
  return sample;
}

// What a failed step says of the server.
Truth failureTruth(MYSQL* mysql) {
  switch (mysql_errno(mysql)) {
    case CR_CONNECTION_ERROR:  // no socket, or nobody listening on it
    case CR_SERVER_LOST:
    case CR_SERVER_GONE_ERROR:
      return Truth::unreachable;
    default:
      return Truth::unknown;
  }
}

}  // namespace

Truth truthOf(testing::NodeHealth health) {
  switch (health) {
    case testing::NodeHealth::healthy: return Truth::healthy;
    case testing::NodeHealth::desyncedInPrimary:
    case testing::NodeHealth::unhealthy: return Truth::unhealthy;
    case testing::NodeHealth::stateLeftOut:
    case testing::NodeHealth::incomplete: return Truth::unknown;
  }
  return Truth::unknown;
}

testing::NodeHealth healthOf(const StateSample& sample) {
  const auto said = [](const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
  };
  return testing::healthOf(said(sample.clusterStatus), said(sample.localState), said(sample.ready));
}

const char* truthName(Truth truth) {
  switch (truth) {
    case Truth::healthy: return "healthy";
    case Truth::unhealthy: return "unhealthy";
    case Truth::unreachable: return "unreachable";
    case Truth::silent: return "silent";
    case Truth::unknown: return "unknown";
  }
  return "?";
}

NodeObserver::NodeObserver(int node, std::string socketPath)
    : node_(node), socketPath_(std::move(socketPath)), thread_([this] { run(); }) {}

NodeObserver::~NodeObserver() {
  stop_ = true;
  thread_.join();
}

void NodeObserver::record(StateSample sample) {
  std::lock_guard guard(mutex_);
  samples_.push_back(std::move(sample));
}

std::vector<StateSample> NodeObserver::samples() const {
  std::lock_guard guard(mutex_);
  return samples_;
}

std::vector<StateSample> NodeObserver::samplesEndingSince(Nanos since) const {
  std::lock_guard guard(mutex_);
  // Recorded as they end, so their ends grow: a binary search finds the first.
  const auto first =
      std::partition_point(samples_.begin(), samples_.end(), [since](const StateSample& s) { return s.asked.to < since; });
  return {first, samples_.end()};
}

StateSample NodeObserver::latest() const {
  std::lock_guard guard(mutex_);
  return samples_.empty() ? StateSample{} : samples_.back();
}

bool NodeObserver::healthyRun(Nanos since, int count) const {
  std::lock_guard guard(mutex_);
  int run = 0;
  for (auto it = samples_.rbegin(); it != samples_.rend() && it->asked.from >= since; ++it) {
    if (it->truth == Truth::silent || it->truth == Truth::unknown) continue;
    if (it->truth != Truth::healthy) return false;
    if (++run >= count) return true;
  }
  return false;
}

void NodeObserver::run() {
  mysql_thread_init();
  std::mt19937 random(static_cast<unsigned>(node_));
  MYSQL* mysql = nullptr;
  MYSQL* connected = nullptr;
  MYSQL_RES* result = nullptr;
  int error = 0;
  Step step = Step::none;
  int status = 0;
  Nanos askedAt = 0;
  Nanos libraryDeadline = 0;  // when the library's own time limit for the current wait passes

  const auto setStatus = [&](int next) {
    status = next;
    if (status & MYSQL_WAIT_TIMEOUT) libraryDeadline = now() + milliseconds(mysql_get_timeout_value_ms(mysql));
  };
  const auto dropConnection = [&] {
    if (mysql != nullptr) mysql_close(mysql);  // a broken connection sends nothing; a whole one says goodbye
    mysql = nullptr;
    step = Step::none;
  };

  while (!stop_) {
    const Nanos tickStart = now();
    if (step == Step::none) {
      askedAt = tickStart;
      if (mysql == nullptr) {
        mysql = mysql_init(nullptr);
        const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
        const unsigned connectLimit = 1;
        const unsigned limit = 5;  // seconds; the budget, not this, keeps the observer awake
        mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectLimit);
        mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &limit);
        mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &limit);
        // The blocking connect, not mysql_real_connect_start: when the
        // nonblocking connect fails (no socket, nobody listening) this
        // Connector/C closes its socket twice, and in a program with other
        // threads the second close hits whatever descriptor another thread
        // opened meanwhile. The observer connects only after a server came
        // back, which a stop seldom meets; it is blind for at most the
        // 1-second connect limit then.
        step = Step::connecting;
        connected = mysql_real_connect(mysql, "localhost", "root", "", nullptr, 0, socketPath_.c_str(), 0);
        status = 0;
      } else {
        step = Step::querying;
        setStatus(mysql_real_query_start(&error, mysql, query.data(), query.size()));
      }
    }
    const Nanos budgetEnd = now() + budget;
    for (;;) {
      if (status == 0) {
        if (step == Step::connecting) {
          if (connected == nullptr) {
            record(bare({askedAt, now()}, failureTruth(mysql)));
            dropConnection();
            break;
          }
          step = Step::querying;
          setStatus(mysql_real_query_start(&error, mysql, query.data(), query.size()));
          continue;
        }
        if (step == Step::querying) {
          if (error != 0) {
            record(bare({askedAt, now()}, failureTruth(mysql)));
            dropConnection();
            break;
          }
          step = Step::storing;
          setStatus(mysql_store_result_start(&result, mysql));
          continue;
        }
        // Step::storing
        if (result == nullptr) {
          record(bare({askedAt, now()}, failureTruth(mysql)));
          dropConnection();
          break;
        }
        StateSample sample = readAnswer(result);
        mysql_free_result(result);
        result = nullptr;
        sample.asked = {askedAt, now()};
        record(std::move(sample));
        step = Step::none;
        break;
      }
      const Nanos left = budgetEnd - now();
      if (left <= 0) {
        record(bare({askedAt, now()}, Truth::silent));
        break;
      }
      pollfd waiting{static_cast<int>(mysql_get_socket(mysql)), 0, 0};
      if (status & MYSQL_WAIT_READ) waiting.events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) waiting.events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) waiting.events |= POLLPRI;
      Nanos wait = left;
      if (status & MYSQL_WAIT_TIMEOUT) wait = std::min(wait, std::max<Nanos>(libraryDeadline - now(), 0));
      const int ready = poll(&waiting, 1, static_cast<int>(wait / 1000000) + 1);
      int events = 0;
      if (ready > 0) {
        if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
        if (waiting.revents & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
        if (waiting.revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
        events &= status;
      } else if ((status & MYSQL_WAIT_TIMEOUT) && now() >= libraryDeadline) {
        events = MYSQL_WAIT_TIMEOUT;
      }
      if (events == 0) continue;
      switch (step) {
        case Step::connecting: break;  // done by then
        case Step::querying: setStatus(mysql_real_query_cont(&error, mysql, events)); break;
        case Step::storing: setStatus(mysql_store_result_cont(&result, mysql, events)); break;
        case Step::none: break;
      }
    }
    const Nanos interval = milliseconds(std::uniform_int_distribution<int>(20, 50)(random));
    const Nanos pause = tickStart + interval - now();
    if (pause > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(pause));
  }
  if (result != nullptr) mysql_free_result(result);
  if (mysql != nullptr) mysql_close(mysql);
  mysql_thread_end();
}

}  // namespace vellorin::soak
