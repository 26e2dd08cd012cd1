// The floor: exactly the database work of one check (a fresh connection with
// login, COM_PING and COM_QUIT, then a fresh connection with login, the status
// query, its rows and COM_QUIT), done by C threads for a fixed time or count,
// with nothing else around it: no HTTP, no event loop.
//
// It drives the same nonblocking Connector/C calls as the service, each wait
// being one poll(2) on the library's socket in the calling thread: the same
// library code and the same reads and writes, with the cheapest wait there
// is. (The blocking API would not be cheaper: it does the same reads behind
// its own poll(2), and sleeps after every connect(2).) So what the service
// spends beyond this is what the service adds. Concurrency comes from threads.
//
//   vellorin-bench-floor --socket PATH [--user U] [--password P]
//                        --workers C (--seconds S | --checks N) [--samples FILE]
//
// Prints key=value lines: checks, per second, latency percentiles, the
// process's own CPU time per check (getrusage) and how the answers came out.
#include <mysql.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "floor_options.hpp"
#include "measure_common.hpp"
#include "probe/node_state.hpp"

namespace {

enum class Answer { healthy, lackingVariable, unhealthy, failed };

struct Settings {
  std::string socket;
  std::string user = "root";
  std::string password;
  int workers = 1;
  double seconds = 0;
  long checks = 0;
  std::string samples;  // a file to append every latency to
};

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

// A handle that is closed (with COM_QUIT) on every way out.
class Connection {
 public:
  explicit Connection(const Settings& settings) : mysql_(mysql_init(nullptr)) {
    if (mysql_ != nullptr && !bench::applyFloorOptions(mysql_)) close();
    if (mysql_ == nullptr) return;
    MYSQL* connected = nullptr;
    finish(mysql_,
           mysql_real_connect_start(&connected, mysql_, "localhost", settings.user.c_str(), settings.password.c_str(),
                                    nullptr, 0, settings.socket.c_str(), 0),
           [&](int events) { return mysql_real_connect_cont(&connected, mysql_, events); });
    if (connected == nullptr) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* get() const { return mysql_; }

 private:
  void close() {
    if (mysql_ == nullptr) return;
    MYSQL* const mysql = std::exchange(mysql_, nullptr);
    finish(mysql, mysql_close_start(mysql), [&](int events) { return mysql_close_cont(mysql, events); });
  }
  MYSQL* mysql_;
};

bool ping(MYSQL* mysql) {
  int error = 0;
  finish(mysql, mysql_ping_start(&error, mysql), [&](int events) { return mysql_ping_cont(&error, mysql, events); });
  return error == 0;
}

Answer readState(MYSQL* mysql) {
  const auto query = vellorin::nodeStateQuery;
  int error = 0;
  finish(mysql, mysql_real_query_start(&error, mysql, query.data(), query.size()),
         [&](int events) { return mysql_real_query_cont(&error, mysql, events); });
  if (error != 0) return Answer::failed;
  MYSQL_RES* result = mysql_use_result(mysql);
  if (result == nullptr) return Answer::failed;
  bool cluster = false, local = false, ready = false, healthy = mysql_num_fields(result) == 2;
  for (;;) {
    MYSQL_ROW row = nullptr;
    finish(mysql, mysql_fetch_row_start(&row, result),
           [&](int events) { return mysql_fetch_row_cont(&row, result, events); });
    if (row == nullptr) break;
    const unsigned long* lengths = mysql_fetch_lengths(result);
    if (!healthy || row[0] == nullptr || row[1] == nullptr) {
      healthy = false;
      continue;
    }
    const std::string_view name{row[0], lengths[0]}, value{row[1], lengths[1]};
    if (name == "wsrep_cluster_status") cluster = true, healthy &= value == "Primary";
    if (name == "wsrep_local_state_comment") local = true, healthy &= value == "Synced";
    if (name == "wsrep_ready") ready = true, healthy &= value == "ON";
  }
  const bool broken = mysql_errno(mysql) != 0;
  finish(mysql, mysql_free_result_start(result), [&](int events) { return mysql_free_result_cont(result, events); });
  if (broken) return Answer::failed;
  if (!(cluster && local && ready)) return Answer::lackingVariable;
  return healthy ? Answer::healthy : Answer::unhealthy;
}

Answer checkOnce(const Settings& settings) {
  {
    Connection probe(settings);
    if (probe.get() == nullptr || !ping(probe.get())) return Answer::failed;
  }
  Connection reader(settings);
  if (reader.get() == nullptr) return Answer::failed;
  return readState(reader.get());
}

struct WorkerTally {
  std::vector<double> latencies;
  long counts[4] = {0, 0, 0, 0};
};

rusage usageNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--socket") settings.socket = value;
    else if (flag == "--user") settings.user = value;
    else if (flag == "--password") settings.password = value;
    else if (flag == "--workers") settings.workers = std::atoi(value);
    else if (flag == "--seconds") settings.seconds = std::atof(value);
    else if (flag == "--checks") settings.checks = std::atol(value);
    else if (flag == "--samples") settings.samples = value;
    else return false;
  }
  return argc % 2 == 1 && !settings.socket.empty() && settings.workers > 0 && (settings.seconds > 0) != (settings.checks > 0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::cerr << "usage: vellorin-bench-floor --socket PATH [--user U] [--password P] --workers C (--seconds S | --checks N) "
                 "[--samples FILE]\n";
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);

  std::vector<WorkerTally> tallies(static_cast<std::size_t>(settings.workers));
  std::atomic<long> remaining{settings.checks};
  std::atomic<int> waiting{settings.workers};
  std::atomic<bool> go{false};
  const auto limit = std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(settings.seconds));
  bench::Clock::time_point deadline;

  std::vector<std::thread> workers;
  for (auto& tally : tallies) {
    workers.emplace_back([&] {
      mysql_thread_init();
      --waiting;
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        if (settings.checks > 0 ? remaining.fetch_sub(1) <= 0 : bench::Clock::now() >= deadline) break;
        const auto started = bench::Clock::now();
        const Answer answer = checkOnce(settings);
        tally.latencies.push_back(bench::microseconds(bench::Clock::now() - started));
        ++tally.counts[static_cast<int>(answer)];
      }
      mysql_thread_end();
    });
  }
  while (waiting.load() > 0) std::this_thread::yield();
  const rusage before = usageNow();
  const auto started = bench::Clock::now();
  deadline = started + limit;
  go = true;
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(bench::Clock::now() - started).count();
  const rusage after = usageNow();
  const double system = seconds(after.ru_stime) - seconds(before.ru_stime);
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + system;

  std::vector<double> latencies;
  long counts[4] = {0, 0, 0, 0};
  for (auto& tally : tallies) {
    latencies.insert(latencies.end(), tally.latencies.begin(), tally.latencies.end());
    for (int i = 0; i < 4; ++i) counts[i] += tally.counts[i];
  }
  const auto checks = static_cast<double>(latencies.size());
  bench::emit("workers", settings.workers);
  bench::emit("seconds", elapsed);
  bench::emit("checks", latencies.size());
  bench::emit("healthy", counts[0]);
  bench::emit("lacking_variable", counts[1]);
  bench::emit("unhealthy", counts[2]);
  bench::emit("failed", counts[3]);
  bench::emit("per_second", checks / elapsed);
  bench::emit("p50_us", bench::percentile(latencies, 50));
  bench::emit("p99_us", bench::percentile(latencies, 99));
  bench::appendSamples(settings.samples, latencies);
  bench::emit("cpu_seconds", cpu);
  bench::emit("system_seconds", system);
  bench::emit("cpu_us_per_check", checks > 0 ? cpu * 1e6 / checks : 0);
  bench::emit("system_us_per_check", checks > 0 ? system * 1e6 / checks : 0);
  mysql_library_end();
  return 0;
}
