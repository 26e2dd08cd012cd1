#include "reference_check.hpp"

#include <mysql.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <utility>

#include "health_oracle.hpp"
#include "probe/connection_options.hpp"
#include "probe/node_state.hpp"

namespace vellorin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Waits with poll(2) for what a nonblocking call asked for and says what happened.
int waitFor(MYSQL* mysql, int wanted) {
  pollfd socket{mysql_get_socket(mysql), 0, 0};
  if (wanted & MYSQL_WAIT_READ) socket.events |= POLLIN;
  if (wanted & MYSQL_WAIT_WRITE) socket.events |= POLLOUT;
  if (wanted & MYSQL_WAIT_EXCEPT) socket.events |= POLLPRI;
  const int timeout = (wanted & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(mysql)) : -1;
  const int ready = poll(&socket, 1, timeout);
  if (ready == 0) return MYSQL_WAIT_TIMEOUT;
  // An error or hang-up: let the library's next read or write find it.
  if (ready < 0 || (socket.revents & (POLLERR | POLLHUP | POLLNVAL))) return wanted & ~MYSQL_WAIT_TIMEOUT;
  int happened = 0;
  if (socket.revents & POLLIN) happened |= MYSQL_WAIT_READ;
  if (socket.revents & POLLOUT) happened |= MYSQL_WAIT_WRITE;
  if (socket.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
  return happened;
}

// Runs a nonblocking call to its end: `status` from *_start, `resume` calls *_cont.
template <class Resume>
void finish(MYSQL* mysql, int status, Resume resume) {
  while (status != 0) status = resume(waitFor(mysql, status));
}

// A logged-in handle that is closed (with COM_QUIT) on every way out.
class Connection {
 public:
  explicit Connection(const ConnectionSettings& settings) : mysql_(mysql_init(nullptr)) {
    if (mysql_ == nullptr) {
      failure_ = "mysql_init failed";
      return;
    }
    if (!applyConnectionOptions(mysql_, settings)) {
      fail();
      return;
    }
    MYSQL* connected = nullptr;
    finish(mysql_,
           mysql_real_connect_start(&connected, mysql_, "localhost", settings.user.c_str(), settings.password.c_str(),
                                    nullptr, 0, settings.socketPath.c_str(), 0),
           [&](int events) { return mysql_real_connect_cont(&connected, mysql_, events); });
    if (connected == nullptr) fail();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* get() const { return mysql_; }
  std::string failure() const { return mysql_ != nullptr ? mysql_error(mysql_) : failure_; }

 private:
  void fail() {
    failure_ = mysql_error(mysql_);
    close();
  }
  void close() {
    if (mysql_ == nullptr) return;
    MYSQL* const mysql = std::exchange(mysql_, nullptr);
    finish(mysql, mysql_close_start(mysql), [&](int events) { return mysql_close_cont(mysql, events); });
  }

  MYSQL* mysql_;
  std::string failure_;
};

bool ping(MYSQL* mysql) {
  int error = 0;
  finish(mysql, mysql_ping_start(&error, mysql), [&](int events) { return mysql_ping_cont(&error, mysql, events); });
  return error == 0;
}

ReferenceAnswer failedWith(MYSQL* mysql) { return {ReferenceVerdict::failed, mysql_error(mysql)}; }

ReferenceAnswer readState(MYSQL* mysql) {
  int error = 0;
  finish(mysql, mysql_real_query_start(&error, mysql, nodeStateQuery.data(), nodeStateQuery.size()),
         [&](int events) { return mysql_real_query_cont(&error, mysql, events); });
  if (error != 0) return failedWith(mysql);
  MYSQL_RES* result = mysql_use_result(mysql);
  if (result == nullptr) return failedWith(mysql);
  const bool twoFields = mysql_num_fields(result) == 2;
  StatusRows rows;
  for (;;) {
    MYSQL_ROW row = nullptr;
    finish(mysql, mysql_fetch_row_start(&row, result),
           [&](int events) { return mysql_fetch_row_cont(&row, result, events); });
    if (row == nullptr) break;
    const unsigned long* lengths = mysql_fetch_lengths(result);
    const auto field = [&](int i) {
      return row[i] == nullptr ? std::nullopt : std::optional<std::string_view>(std::in_place, row[i], lengths[i]);
    };
    if (twoFields) rows.take(field(0), field(1));
    else rows.takeOddRow();
  }
  ReferenceAnswer answer{ReferenceVerdict::unhealthy, {}};
  if (mysql_errno(mysql) != 0) {
    answer = failedWith(mysql);
  } else if (rows.health() == NodeHealth::stateLeftOut) {
    answer.verdict = ReferenceVerdict::stateLeftOut;
  } else if (rows.health() == NodeHealth::healthy) {
    answer.verdict = ReferenceVerdict::healthy;
  }
  finish(mysql, mysql_free_result_start(result), [&](int events) { return mysql_free_result_cont(result, events); });
  return answer;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct WorkerTally {
  ReferenceReport counts;
  std::vector<double> latenciesUs;
};

void tally(ReferenceReport& report, ReferenceAnswer answer) {
  switch (answer.verdict) {
    case ReferenceVerdict::healthy: ++report.healthy; break;
    case ReferenceVerdict::stateLeftOut: ++report.stateLeftOut; break;
    case ReferenceVerdict::unhealthy: ++report.unhealthy; break;
    case ReferenceVerdict::failed:
      if (report.failed++ == 0) report.firstFailure = std::move(answer.failure);
      break;
  }
}

}  // namespace

ReferenceAnswer referenceCheck(const ConnectionSettings& settings) {
  {
    const Connection probe(settings);
    if (probe.get() == nullptr) return {ReferenceVerdict::failed, probe.failure()};
    if (!ping(probe.get())) return failedWith(probe.get());
  }
  const Connection reader(settings);
  if (reader.get() == nullptr) return {ReferenceVerdict::failed, reader.failure()};
  return readState(reader.get());
}

ReferenceReport runReferenceChecks(const ReferenceRunOptions& options) {
  mysql_library_init(0, nullptr, nullptr);
  std::vector<WorkerTally> tallies(static_cast<std::size_t>(options.workers));
  std::atomic<long> remaining{options.checks};
  std::atomic<int> waiting{options.workers};
  std::atomic<bool> go{false};
  Clock::time_point deadline;

  std::vector<std::thread> workers;
  for (auto& mine : tallies) {
    workers.emplace_back([&] {
      mysql_thread_init();
      --waiting;
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        if (options.checks > 0 ? remaining.fetch_sub(1) <= 0 : Clock::now() >= deadline) break;
        const auto started = Clock::now();
        ReferenceAnswer answer = referenceCheck(options.settings);
        // A server refusing connections is not asked again at once: a few
        // hundred threads retrying in a tight loop starve it of the CPU it
        // needs to accept anyone, and the run then has nothing to compare.
        const bool failed = answer.verdict == ReferenceVerdict::failed;
        tally(mine.counts, std::move(answer));
        if (options.keepLatencies)
          mine.latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      mysql_thread_end();
    });
  }
  // The clock starts once every thread is ready, so that starting them is not measured.
  while (waiting.load() > 0) std::this_thread::yield();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = Clock::now();
  deadline = started + std::chrono::duration_cast<Clock::duration>(options.duration);
  go = true;
  for (auto& worker : workers) worker.join();

  ReferenceReport report;
  report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  report.systemCpuSeconds = seconds(after.ru_stime) - seconds(before.ru_stime);
  report.cpuSeconds = seconds(after.ru_utime) - seconds(before.ru_utime) + report.systemCpuSeconds;
  for (auto& mine : tallies) {
    report.healthy += mine.counts.healthy;
    report.stateLeftOut += mine.counts.stateLeftOut;
    report.unhealthy += mine.counts.unhealthy;
    if (report.failed == 0) report.firstFailure = mine.counts.firstFailure;
    report.failed += mine.counts.failed;
    report.latenciesUs.insert(report.latenciesUs.end(), mine.latenciesUs.begin(), mine.latenciesUs.end());
  }
  return report;
}

}  // namespace vellorin::testing
