// What an application sees: a real HAProxy in front of a real three-node
// Galera cluster, an application load through it, and events brought to one
// node in turn, each with its recovery, under three ways of checking the
// nodes, one after another on the same cluster. For every event and set-up
// it measures the failed transactions, the reconnects, how long the node
// went on taking new transactions and how long it took to take them again,
// and prints a Markdown table. bench/application-view runs it.
//
//   vellorin-bench-application-view [--hold S] [--set-ups ABC] [--out FILE] [--note TEXT]
//
// Binds fixed ports and makes veth pairs: run it in a private network
// namespace (tests/in-private-network), as root.
#include <mysql.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application_front.hpp"
#include "application_load.hpp"
#include "galera_node.hpp"
#include "shell.hpp"
#include "temporary_directory.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vellorin::testing::ApplicationFront;
using vellorin::testing::ApplicationLoad;
using vellorin::testing::ApplicationReport;
using vellorin::testing::CheckSetUp;
using vellorin::testing::CheckTiming;
using vellorin::testing::GaleraCluster;
using vellorin::testing::NodeEvent;
using vellorin::testing::Role;

// The node every event is brought to: the writer proxy's active server.
constexpr int eventNode = 1;
const std::string eventNodeName = "node1";
// A node that took a transaction or a session this close to the recovery
// never went out.
constexpr auto stillTakingMargin = 1500ms;
constexpr auto backLimit = 90s;
constexpr auto settle = 2s;
constexpr auto sampleEvery = 100ms;
// docs/examples/haproxy.cfg's.
const CheckTiming exampleTiming{2000ms, 2, 2, 3000ms};

struct Settings {
  std::chrono::milliseconds hold{15000};
  std::vector<CheckSetUp> setUps{CheckSetUp::packageDefaults, CheckSetUp::noSettings, CheckSetUp::mysqlCheck};
  std::string out;
  std::string note;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string serverVersion(const GaleraCluster& cluster) {
  std::string version = cluster.sql("SELECT VERSION()", 1);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  return version;
}

std::string fixed(double value, int digits = 1) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << value;
  return text.str();
}

// An interrupted run still stops its load, HAProxy, the services and the
// cluster (a stopped server included) on its way out: the waits below end
// in an exception once a signal came.
volatile sig_atomic_t interruption = 0;
extern "C" void interrupt(int signal) { interruption = signal; }

struct Interrupted {
  int signal;
};

void waitUntil(Clock::time_point when) {
  while (Clock::now() < when) {
    if (interruption != 0) throw Interrupted{interruption};
    std::this_thread::sleep_for(std::min<Clock::duration>(when - Clock::now(), 50ms));
  }
  if (interruption != 0) throw Interrupted{interruption};
}

void waitFor(Clock::duration length) { waitUntil(Clock::now() + length); }

void say(const std::string& line) {
  std::cerr << "application-view: " << line << std::endl;
}

// HAProxy's session totals (`stot`) every 100 ms, from a thread of its own.
class SessionSampler {
 public:
  struct Sample {
    Clock::time_point at;
    std::map<std::string, long> totals;
  };

  explicit SessionSampler(const vellorin::testing::HaproxyProcess& haproxy)
      : haproxy_(haproxy), thread_([this] { run(); }) {}
  ~SessionSampler() { stop(); }
  SessionSampler(const SessionSampler&) = delete;
  SessionSampler& operator=(const SessionSampler&) = delete;

  std::vector<Sample> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

 private:
  void run() {
    while (!stopping_) {
      try {
        auto totals = haproxy_.sessionTotals();
        samples_.push_back({Clock::now(), std::move(totals)});
      } catch (const std::exception& error) {
        say(std::string("stats: ") + error.what());
      }
      std::this_thread::sleep_for(sampleEvery);
    }
  }

  const vellorin::testing::HaproxyProcess& haproxy_;
  std::atomic<bool> stopping_{false};
  std::vector<Sample> samples_;
  std::thread thread_;
};

struct EventWindow {
  NodeEvent event;
  Clock::time_point eventAt;
  Clock::time_point recoveryAt;
  Clock::time_point recovered;  // the recovery's action done (a restart: the node rejoined)
  Clock::time_point end;
};

struct RoleFigures {
  long failed = 0;
  std::string outAfter;
  std::string backAfter;
};

struct Row {
  CheckSetUp setUp;
  NodeEvent event;
  long transactions = 0;
  long reconnects = 0;
  double slowest = 0;  // the longest transaction begun in the window, seconds
  RoleFigures reader;
  RoleFigures writer;
  double recoverySeconds = 0;
  bool applies = true;
};

// When the event node last took something of the role before the
// recovery: a transaction begun on it (committed or not) or a new session
// HAProxy gave it.
std::optional<Clock::time_point> lastTaken(const EventWindow& w, Role role, const ApplicationReport& report,
                                           const std::vector<SessionSampler::Sample>& samples) {
  std::optional<Clock::time_point> last;
  auto later = [&](Clock::time_point t) {
    if (!last || t > *last) last = t;
  };
  for (const auto& t : report.transactions)
    if (t.role == role && t.node == eventNodeName && t.start >= w.eventAt && t.start < w.recoveryAt) later(t.start);
  const std::string server = std::string(vellorin::testing::roleName(role)) + "/" + eventNodeName;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const auto& s = samples[i];
    if (s.at <= w.eventAt || s.at >= w.recoveryAt) continue;
    const auto now = s.totals.find(server), before = samples[i - 1].totals.find(server);
    if (now != s.totals.end() && before != samples[i - 1].totals.end() && now->second > before->second) later(s.at);
  }
  return last;
}

RoleFigures figuresFor(const EventWindow& w, Role role, const ApplicationReport& report,
                       const std::vector<SessionSampler::Sample>& samples) {
  RoleFigures figures;
  for (const auto& t : report.transactions)
    if (t.role == role && t.failed() && t.start >= w.eventAt && t.start < w.end) ++figures.failed;
  const auto last = lastTaken(w, role, report, samples);
  const bool neverOut = last && w.recoveryAt - *last < stillTakingMargin;
  if (neverOut) {
    figures.outAfter = "never";
    figures.backAfter = "–";
    return figures;
  }
  figures.outAfter = fixed(last ? seconds(*last - w.eventAt) : 0.0);
  std::optional<Clock::time_point> back;
  for (const auto& t : report.transactions)
    if (t.role == role && t.node == eventNodeName && !t.failed() && t.start >= w.recoveryAt && t.start < w.end &&
        (!back || t.start < *back))
      back = t.start;
  figures.backAfter = back ? fixed(seconds(*back - w.recoveryAt)) : "not within " + fixed(seconds(w.end - w.recoveryAt), 0) + " s";
  return figures;
}

bool eventNodeHealthy(const GaleraCluster& cluster) {
  try {
    return cluster.statusValue("wsrep_local_state_comment", eventNode) == "Synced" &&
           cluster.statusValue("wsrep_cluster_size", eventNode) == std::to_string(cluster.nodes());
  } catch (const std::exception&) {
    return false;
  }
}

// Waits until the event node is Synced in the whole cluster, every server
// is UP and the node has committed a read and a write since `since`.
bool awaitNodeServing(const GaleraCluster& cluster, const ApplicationFront& front, const ApplicationLoad& load,
                      Clock::time_point since, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  auto servedSince = [&](Role role) {
    const auto last = load.lastCommit(role, eventNodeName);
    return last && *last > since;
  };
  while (Clock::now() < deadline) {
    if (servedSince(Role::reader) && servedSince(Role::writer) && eventNodeHealthy(cluster) &&
        front.awaitAllUp(0ms))
      return true;
    waitFor(100ms);
  }
  return false;
}

std::vector<Row> runSetUp(const GaleraCluster& cluster, CheckSetUp setUp, const Settings& settings,
                          const std::string& drainDirectory, std::vector<std::string>& notes) {
  say(std::string("set-up ") + vellorin::testing::setUpName(setUp));
  ApplicationFront front(cluster, setUp, exampleTiming, drainDirectory);
  if (!front.awaitAllUp(60s)) throw std::runtime_error("not every server came up:\n" + front.describeServers());
  SessionSampler sampler(front.haproxy());
  ApplicationLoad load(front.loadOptions());
  const auto loadStart = Clock::now();
  if (!awaitNodeServing(cluster, front, load, loadStart, 60s))
    throw std::runtime_error("the load never reached node 1 through both proxies:\n" + front.describeServers());
  waitFor(settle);

  std::vector<EventWindow> windows;
  const auto firstEvent = Clock::now();
  for (const NodeEvent event : vellorin::testing::allNodeEvents()) {
    if (!vellorin::testing::appliesTo(event, setUp)) continue;
    EventWindow w{event, {}, {}, {}, {}};
    say(std::string("  ") + vellorin::testing::eventName(event));
    w.eventAt = vellorin::testing::applyEvent(event, cluster, front, eventNode);
    waitUntil(w.eventAt + settings.hold);
    w.recoveryAt = vellorin::testing::recoverFromEvent(event, cluster, front, eventNode);
    w.recovered = Clock::now();
    if (!awaitNodeServing(cluster, front, load, w.recoveryAt, backLimit))
      say("  node 1 did not serve both proxies again within " + fixed(seconds(backLimit), 0) + " s:\n" +
          front.describeServers());
    waitFor(settle);
    w.end = Clock::now();
    windows.push_back(w);
  }
  const ApplicationReport report = load.stop();
  const auto samples = sampler.stop();

  long before = 0, failedBefore = 0;
  for (const auto& t : report.transactions)
    if (t.start >= loadStart && t.start < firstEvent) {
      ++before;
      if (t.failed()) ++failedBefore;
    }
  notes.push_back(std::string(vellorin::testing::setUpName(setUp)) + ": " + std::to_string(before) +
                  " transactions before the first event, " + std::to_string(failedBefore) + " of them failed; " +
                  std::to_string(report.transactions.size()) + " in all.");
  std::map<unsigned int, long> errors;
  for (const auto& t : report.transactions)
    if (t.failed()) ++errors[t.error];
  if (!errors.empty()) {
    std::string seen = std::string(vellorin::testing::setUpName(setUp)).substr(0, 1) + ": the errors, all events together:";
    for (const auto& [code, count] : errors)
      seen += " " + std::to_string(code) + " (" + report.errorTexts.at(code) + ") x" + std::to_string(count) + ";";
    seen.back() = '.';
    notes.push_back(seen);
  }

  std::vector<Row> rows;
  for (const NodeEvent event : vellorin::testing::allNodeEvents()) {
    const auto found = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.event == event; });
    if (found == windows.end()) {
      rows.push_back(Row{setUp, event, 0, 0, 0, {}, {}, 0, false});
      continue;
    }
    const EventWindow& w = *found;
    Row row{setUp, w.event, 0, 0, 0, {}, {}, seconds(w.recovered - w.recoveryAt), true};
    for (const auto& t : report.transactions)
      if (t.start >= w.eventAt && t.start < w.end) {
        ++row.transactions;
        row.slowest = std::max(row.slowest, seconds(t.end - t.start));
      }
    for (const auto& r : report.reconnects)
      if (r.at >= w.eventAt && r.at < w.end) ++row.reconnects;
    row.reader = figuresFor(w, Role::reader, report, samples);
    row.writer = figuresFor(w, Role::writer, report, samples);
    rows.push_back(row);
  }
  return rows;
}

std::string table(const std::vector<Row>& rows, const std::vector<std::string>& notes, const Settings& settings,
                  const GaleraCluster& cluster, const std::string& started) {
  utsname system{};
  uname(&system);
  // "HAProxy version 2.6.12-1+deb12u4 2026/10/17 - https://haproxy.org/"
  std::istringstream versionWords(vellorin::testing::runCommand("/usr/sbin/haproxy -v"));
  std::string word, haproxyVersion;
  versionWords >> word >> word >> haproxyVersion;
  std::ostringstream out;
  out << "# What an application sees\n\n"
      << "Run " << started << " on " << sysconf(_SC_NPROCESSORS_ONLN) << " cores (nproc), kernel " << system.release
      << ", MariaDB " << serverVersion(cluster) << ", HAProxy " << haproxyVersion << "."
      << (settings.note.empty() ? "" : " " + settings.note) << "\n\n"
      << "A real HAProxy in front of a real three-node Galera cluster, each node on TCP at an address of its own; "
         "a reader proxy over the three nodes (leastconn) and a writer proxy with node 1 active and the others "
         "backup; checks `inter 2s fall 2 rise 2`, `timeout check 3s`, `on-marked-down shutdown-sessions`, "
         "as in docs/examples/haproxy.cfg. The load: 6 readers and 2 writers through HAProxy, each a small "
         "transaction at a time (read: a range of 10 rows; write: one insert; each asks `@@wsrep_node_name`), "
         "10 ms apart, every connection renewed after 1 s as a pool with a short lifetime does. Each event is "
         "brought to node 1 and held "
      << fixed(seconds(settings.hold), 0) << " s, then recovered.\n\n"
      << "| set-up | event, recovery | transactions | failed reads | failed writes | reconnects | slowest (s) | "
         "reader: out after (s) | reader: back after (s) | writer: out after (s) | writer: back after (s) |\n"
      << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& row : rows) {
    const std::string setUp = vellorin::testing::setUpName(row.setUp);
    if (!row.applies) {
      out << "| " << setUp.substr(0, 1) << " | " << vellorin::testing::eventName(row.event)
          << " | not applicable: no vellorin | | | | | | | | |\n";
      continue;
    }
    out << "| " << setUp.substr(0, 1) << " | " << vellorin::testing::eventName(row.event) << ", "
        << vellorin::testing::recoveryName(row.event)
        << (row.event == NodeEvent::kill ? " (" + fixed(row.recoverySeconds) + " s)" : "") << " | "
        << row.transactions << " | " << row.reader.failed << " | " << row.writer.failed << " | " << row.reconnects
        << " | " << fixed(row.slowest) << " | " << row.reader.outAfter << " | " << row.reader.backAfter << " | " << row.writer.outAfter << " | "
        << row.writer.backAfter << " |\n";
  }
  out << "\nSet-ups, one after another on the same cluster:\n\n"
      << "- A: vellorin with the package's defaults (drain file, `VELLORIN_OUT_WHEN_REJECTING=1`, "
         "`VELLORIN_PATHS=1`); the reader checks `/ready`, the writer `/write`; `http-check disable-on-404`.\n"
      << "- B: vellorin with only its socket and account; both check `/`; `http-check disable-on-404`.\n"
      << "- C: HAProxy's own `option mysql-check` (a login); no vellorin, so no drain file.\n\n"
      << "Each vellorin runs in a network namespace of its own, which HAProxy's checks reach over a veth pair; "
         "the clients' traffic goes from HAProxy straight to the nodes.\n\n"
      << "- failed: transactions begun from the event until the node served both proxies again (plus 2 s) that "
         "did not commit, a connection that could not be made included.\n"
      << "- reconnects: connections made again after one was lost, in the same window.\n"
      << "- slowest: the longest transaction begun in that window, in seconds, from its start (which waits for a "
         "new connection where its client had none) to its commit or its failure.\n"
      << "- out after: seconds from the event until node 1 took its last transaction or new session of that "
         "proxy (from HAProxy's `stot`, sampled every 0.1 s); 0.0 when it took none; never when it still took "
         "them in the last "
      << fixed(seconds(stillTakingMargin))
      << " s before the recovery. A server stopped by SIGSTOP takes nothing new at once (0.0): the "
         "transactions already on it wait (slowest) until HAProxy marks it down and closes their sessions.\n"
      << "- back after: seconds from the recovery until node 1 began a transaction of that proxy that committed; "
         "for kill -9 the recovery is the restart, whose own duration (until the node had rejoined) is in "
         "brackets.\n\n";
  for (const auto& note : notes) out << "- " << note << "\n";
  return out.str();
}

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (argument == "--hold") {
      settings.hold = std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000));
    } else if (argument == "--set-ups") {
      settings.setUps.clear();
      for (const char c : value) {
        if (c == 'A') settings.setUps.push_back(CheckSetUp::packageDefaults);
        else if (c == 'B') settings.setUps.push_back(CheckSetUp::noSettings);
        else if (c == 'C') settings.setUps.push_back(CheckSetUp::mysqlCheck);
        else return false;
      }
    } else if (argument == "--out") {
      settings.out = value;
    } else if (argument == "--note") {
      settings.note = value;
    } else {
      return false;
    }
  }
  return !settings.setUps.empty();
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    if (!parse(argc, argv, settings)) {
      std::cerr << "usage: vellorin-bench-application-view [--hold S] [--set-ups ABC] [--out FILE] [--note TEXT]\n";
      return 2;
    }
  } catch (const std::exception&) {
    std::cerr << "vellorin-bench-application-view: --hold takes seconds\n";
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = interrupt;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  mysql_library_init(0, nullptr, nullptr);
  try {
    const std::string started = utcNow();
    const vellorin::testing::TemporaryDirectory drains;
    say("starting a three-node cluster");
    const GaleraCluster cluster(vellorin::testing::NodeOptions{.nodes = 3, .tcp = true});
    vellorin::testing::prepareFrontAccounts(cluster);
    std::vector<Row> rows;
    std::vector<std::string> notes;
    for (const CheckSetUp setUp : settings.setUps) {
      auto more = runSetUp(cluster, setUp, settings, drains.path().string(), notes);
      rows.insert(rows.end(), more.begin(), more.end());
    }
    const std::string text = table(rows, notes, settings, cluster, started);
    std::cout << text;
    if (!settings.out.empty()) {
      std::ofstream out(settings.out);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + settings.out);
    }
  } catch (const Interrupted& interrupted) {
    std::cerr << "vellorin-bench-application-view: interrupted\n";
    mysql_library_end();
    return 128 + interrupted.signal;
  } catch (const std::exception& error) {
    std::cerr << "vellorin-bench-application-view: " << error.what() << "\n";
    mysql_library_end();
    return 1;
  }
  mysql_library_end();
  return 0;
}
