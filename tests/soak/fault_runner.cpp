#include "fault_runner.hpp"

#include <mysql.h>
#include <mysqld_error.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "process_watch.hpp"
#include "slow_clients.hpp"

namespace vellorin::soak {

namespace {

constexpr Nanos settleLimit = seconds(180);  // a cluster that is not back by then hangs
constexpr int healthySamplesToSettle = 5;
// Longer than any rejoin takes here: a cluster that is still not healthy
// then may have lost quorum altogether.
constexpr Nanos lostQuorumAfter = seconds(30);

void sleepFor(double secondsToSleep) {
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToSleep));
}

// Cuts the socket path at its last slash: "/run/n2/my.sock" gives "/run/n2". Callers look for
// error.log there, so this holds only while a node keeps its log beside its socket.
std::string nodeDirectory(const testing::GaleraCluster& cluster, int node) {
  const std::string& socket = cluster.socketPath(node);
  return socket.substr(0, socket.rfind('/'));
}

// Counts lines, not occurrences, and gives 0 for a file that cannot be opened. The log keeps older
// entries, so callers take the difference of two counts: 3 before a fault and 4 after it mean one
// new line.
long linesHolding(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  long count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

bool anySample(const NodeObserver& observer, Window window, const std::function<bool(const StateSample&)>& test) {
  for (const StateSample& sample : observer.samplesEndingSince(window.from))
    if (sample.asked.from <= window.to && test(sample)) return true;
  return false;
}

// Idle sessions of an unprivileged account, taken until the server refuses
// one and then, until the hold ends, every slot that comes free again.
struct Fill {
  // Counts every login that succeeded. No session is closed before fillConnections returns, so
  // this is also how many it holds open, bar those the server drops.
  long held = 0;
  long refused = 0;       // logins refused with ER_CON_COUNT_ERROR
  std::string otherFailure;
};

// Works in two phases: it logs in as fast as it can until the first refusal, then keeps trying
// until holdUntil. `applied` is written between the two, so the caller's record has the moment the
// server was full. If filling outlasts holdUntil, the second phase does not run at all.
Fill fillConnections(const std::string& socket, const std::string& user, const std::string& password,
                     Nanos firstRefusalBy, Nanos holdUntil, Nanos& applied) {
  Fill fill;
  std::vector<std::unique_ptr<MYSQL, void (*)(MYSQL*)>> sessions;
  // The handle closes itself on every path: a failed one on return, after its error has been read,
  // and a good one when `sessions` is destroyed. Only the first failure other than a full server
  // is kept, as later ones would mostly repeat it.
  const auto openOne = [&]() -> bool {
    std::unique_ptr<MYSQL, void (*)(MYSQL*)> mysql(mysql_init(nullptr), mysql_close);
    // The socket is forced, so that the logins use up slots of this very node and not of another
    // server reachable over TCP.
    const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    const unsigned limit = 2;
    mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &limit);
    if (mysql_real_connect(mysql.get(), "localhost", user.c_str(), password.c_str(), nullptr, 0, socket.c_str(), 0)) {
      sessions.push_back(std::move(mysql));
      ++fill.held;
      return true;
    }
    if (mysql_errno(mysql.get()) == ER_CON_COUNT_ERROR) {
      ++fill.refused;
    } else if (fill.otherFailure.empty()) {
      fill.otherFailure = mysql_error(mysql.get());
    }
    return false;
  };
  // Three things end the filling: a refusal, the deadline, or 2000 sessions. If the server takes
  // 98 logins and refuses the next, held is 98, refused is 1, and the loop ends without a sleep.
  // The pause is only for other failures, which would otherwise spin.
  while (fill.refused == 0 && now() < firstRefusalBy && fill.held < 2000) {
    if (!openOne() && fill.refused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  applied = now();
  // A slot freed by another client would let the service log in again, so it is retaken within
  // about 10 ms. Each try that finds the server still full adds to `refused`.
  while (now() < holdUntil) {
    openOne();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fill;  // the sessions say goodbye as they go
}

// A request too long to finish a byte at a time within any hold.
// Eight hosts' worth of clients, inside a service's network namespace.
std::vector<std::string> floodSources() {
  std::vector<std::string> sources;
  for (int host = 2; host <= 9; ++host) sources.push_back("127.0.0." + std::to_string(host));
  return sources;
}

long closedForRoomLines(const std::string& errors) {
  long lines = 0;
  for (std::size_t at = 0; (at = errors.find("out of descriptors: closed ", at)) != std::string::npos; ++at) ++lines;
  return lines;
}

// Reads one status variable of a node, or nothing when it does not answer.
std::optional<std::string> statusOf(const testing::GaleraCluster& cluster, int node, const std::string& name) {
  try {
    return cluster.statusValue(name, node);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// When the running nodes have no Primary component left (a view change that
// the faults broke: the group's failure detection on a stopped node can
// leave every node alone and non-Primary), does what an operator does:
// makes the component of the running node that has committed the most
// Primary again. Says so, for the fault's evidence.
std::string restoreQuorumIfLost(const testing::GaleraCluster& cluster, int nodes) {
  int mostAdvanced = 0;
  // Both this and `value` start at -1 and the comparison is strict, so a node without a readable
  // number is never chosen, and on a tie the lower node wins. With 120 committed on node 1, 125 on
  // node 3 and node 2 silent, node 3 is bootstrapped. Starting from node 1 instead would lose the
  // last five transactions.
  long mostCommitted = -1;
  for (int node = 1; node <= nodes; ++node) {
    const auto status = statusOf(cluster, node, "wsrep_cluster_status");
    if (!status) continue;
    // One Primary answer is enough to leave the cluster alone: bootstrapping a second component
    // beside it would split the cluster in two.
    if (*status == "Primary") return "";
    const auto committed = statusOf(cluster, node, "wsrep_last_committed");
    long value = -1;  // left so when the value is missing or not a number
    if (committed) std::from_chars(committed->data(), committed->data() + committed->size(), value);
    if (value > mostCommitted) {
      mostCommitted = value;
      mostAdvanced = node;
    }
  }
  // No node answered with a usable number, so there is nothing to choose between and nothing is
  // bootstrapped.
  if (mostAdvanced == 0) return "";
  cluster.bootstrap(mostAdvanced);
  return "; the running nodes had lost quorum: node " + std::to_string(mostAdvanced) + " bootstrapped";
}

// Starts a stopped node as an operator would: when its rejoin fails (the
// server may give up on an incremental transfer and ask for a restart), it
// is stopped and started once more, and then by a full state transfer.
// Returns what it took, for the fault's evidence.
// Galera refuses a desync now and then ("Operation 'desync' failed") while
// a node that just rejoined is still settling with its peers: that is the
// server's to decide, and the fault begins once it takes the desync. Any
// other failure, or a refusal past 30 s, still ends the soak.
void desyncWhenTheServerTakesIt(const std::string& socket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    try {
      testing::runSql(socket, "SET GLOBAL wsrep_desync=ON");
      return;
    } catch (const std::runtime_error& error) {
      // The deadline is looked at only after a refusal, so a try that succeeds late still counts.
      // Rethrowing keeps the server's message for the record's failure text.
      if (std::string(error.what()).find("Operation 'desync' failed") == std::string::npos ||
          std::chrono::steady_clock::now() > deadline)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// `donor`, for a start by SST, is the node asked to give the state (0: any).
std::string restartNode(const testing::GaleraCluster& cluster, int nodes, int node, bool bySst, int donor = 0) {
  try {
    if (bySst) {
      cluster.startNodeBySst(node, donor);
    } else {
      cluster.startNode(node);
    }
    return "";
  } catch (const std::exception&) {
    cluster.stopNode(node);
    const std::string recovery = restoreQuorumIfLost(cluster, nodes);
    try {
      cluster.startNode(node);
      return recovery + "; node " + std::to_string(node) + " failed to rejoin and was restarted";
    } catch (const std::exception&) {
      cluster.stopNode(node);
      cluster.startNodeBySst(node);
      return recovery + "; node " + std::to_string(node) + " failed to rejoin twice and was restarted by SST";
    }
  }
}

class FaultAction {
 public:
  // Keeps references only: the context and the record must outlive the action, and record.plan
  // must be set before run() is called.
  FaultAction(const FaultContext& context, FaultRecord& record) : c_(context), r_(record) {}

  void run() {
    const PlannedFault& p = r_.plan;
    const int k = p.node;
    const std::string socket = c_.cluster.socketPath(k);
    switch (p.kind) {
      case FaultKind::desync:
        hold([&] { desyncWhenTheServerTakesIt(socket); },
             [&] { testing::runSql(socket, "SET GLOBAL wsrep_desync=OFF"); });
        return;
      case FaultKind::isolate:
        hold([&] { c_.cluster.isolate(k, true); }, [&] { c_.cluster.isolate(k, false); });
        return;
      case FaultKind::killAndIst:
      case FaultKind::wipeAndSst: {
        sstBefore_ = linesHolding(nodeDirectory(c_.cluster, k) + "/error.log", "--role 'joiner'");
        hold([&] { c_.cluster.stopNode(k); },
             [&] { restarts_ += restartNode(c_.cluster, nodes(), k, p.kind == FaultKind::wipeAndSst, p.donor); });
        r_.unreachable.push_back({k, {r_.applied, r_.removing}});
        return;
      }
      case FaultKind::quorumLoss: {
        std::vector<std::pair<int, Nanos>> stopped;
        for (int j = 1; j <= static_cast<int>(c_.services.size()); ++j) {
          if (j == k) continue;
          c_.cluster.stopNode(j);
          stopped.emplace_back(j, now());
        }
        r_.applied = now();
        sleepFor(p.holdSeconds);
        r_.removing = now();
        for (const auto& [j, at] : stopped) r_.unreachable.push_back({j, {at, r_.removing}});
        c_.cluster.bootstrap(k);
        for (const auto& [j, at] : stopped) restarts_ += restartNode(c_.cluster, nodes(), j, false);
        r_.ended = now();
        return;
      }
      case FaultKind::stall: {
        const int pid = c_.cluster.pid(k);
        hold([&] { ::kill(pid, SIGSTOP); }, [&] { ::kill(pid, SIGCONT); });
        r_.unreachable.push_back({k, {r_.applied, r_.removing}});
        return;
      }
      case FaultKind::fullConnections: {
        const Nanos start = now();
        fill_ = fillConnections(socket, c_.fillerUser, c_.fillerPassword, start + seconds(30),
                                start + seconds(p.holdSeconds), r_.applied);
        r_.removing = now();
        r_.ended = now();  // the sessions are gone once fillConnections returned
        return;
      }
      case FaultKind::socketMissing: {
        const std::string away = socket + ".away";
        hold(
            [&] {
              if (std::rename(socket.c_str(), away.c_str()) != 0) throw std::runtime_error("cannot rename " + socket);
            },
            [&] {
              if (std::rename(away.c_str(), socket.c_str()) != 0) throw std::runtime_error("cannot rename " + away);
            });
        r_.unreachable.push_back({k, {r_.applied, r_.removing}});
        return;
      }
      case FaultKind::serviceKill: {
        ServiceSlot& service = *c_.services[static_cast<std::size_t>(k - 1)];
        oldPid_ = service.pid();
        hold([&] { service.kill(); }, [&] { service.start(); });
        newPid_ = service.pid();
        r_.serviceDown.push_back({k, {r_.started, r_.ended}});
        return;
      }
      case FaultKind::clientFlood: {
        ServiceSlot& service = *c_.services[static_cast<std::size_t>(k - 1)];
        const pid_t pid = service.pid();
        linesBefore_ = closedForRoomLines(service.standardError());
        {
          // Half of them send nothing, half a byte now and then, never a
          // whole request; those the service closes come back, a few at a
          // time, so that the flood stays and a small machine is not starved.
          // Twice the limit in all.
          const std::size_t each = serviceDescriptorLimit;
          testing::SlowClients idle(each, testing::unfinishedRequest, floodSources(), pid);
          testing::SlowClients slow(each, testing::unfinishedRequest, floodSources(), pid);
          r_.applied = now();
          for (const Nanos until = r_.applied + seconds(r_.plan.holdSeconds); now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            idle.drip(true, false, 32);
            slow.drip(true, true, 32);
            floodDescriptors_ = std::max(floodDescriptors_, testing::readProcessFigures(pid).descriptors);
          }
          r_.removing = now();
        }
        r_.ended = now();
        linesAfter_ = closedForRoomLines(service.standardError());
        return;
      }
      case FaultKind::drain: {
        const std::string& file = c_.drainFiles.at(static_cast<std::size_t>(k - 1));
        if (file.empty()) throw std::runtime_error("node " + std::to_string(k) + "'s service has no drain file");
        struct stat seen{};
        hold(
            [&] {
              if (!std::ofstream(file)) throw std::runtime_error("cannot create " + file);
              drainThere_ = ::stat(file.c_str(), &seen) == 0;
            },
            [&] {
              if (std::remove(file.c_str()) != 0) throw std::runtime_error("cannot remove " + file);
            });
        drainGone_ = ::stat(file.c_str(), &seen) != 0;
        r_.drainedSurely.push_back({k, {r_.applied, r_.removing}});
        r_.drainedMaybe.push_back({k, {r_.started, r_.ended}});
        return;
      }
    }
  }

  // Judges from the ground truth whether the fault did what it was meant to.
  void judgeEffect() {
    const PlannedFault& p = r_.plan;
    const int k = p.node;
    const NodeObserver& target = *c_.observers[static_cast<std::size_t>(k - 1)];
    const Window during{r_.started, r_.settled};
    switch (p.kind) {
      case FaultKind::desync:
        effect(anySample(target, during, [](const StateSample& s) { return s.localState == "Donor/Desynced"; }),
               "node showed Donor/Desynced");
        return;
      case FaultKind::isolate:
        effect(anySample(target, during, [](const StateSample& s) { return s.clusterStatus == "non-Primary"; }),
               "node showed non-Primary");
        return;
      case FaultKind::killAndIst: {
        const std::string donors = donorsBesides(k, during);
        effect(anySample(target, during, [](const StateSample& s) { return s.truth == Truth::unreachable; }),
               std::string("node unreachable while down; donor: ") + (donors.empty() ? "none seen" : "node" + donors));
        return;
      }
      case FaultKind::wipeAndSst: {
        const std::string donors = donorsBesides(k, during);
        // A donor asked for by name must be the one seen donating.
        const bool donor = p.donor == 0 ? !donors.empty()
                                        : (donors + " ").find(" " + std::to_string(p.donor) + " ") != std::string::npos;
        const long sst = linesHolding(nodeDirectory(c_.cluster, k) + "/error.log", "--role 'joiner'") - sstBefore_;
        const bool joinerStates = anySample(target, during, [](const StateSample& s) {
          return s.localState == "Joining" || s.localState == "Joined" || s.localState == "Joiner";
        });
        effect(donor && sst > 0,
               std::string("a donor showed Donor/Desynced: ") + (donors.empty() ? "no" : "node" + donors) +
                   (p.donor == 0 ? "" : " (node " + std::to_string(p.donor) + " asked for)") +
                   "; joiner ran an SST: " + (sst > 0 ? "yes" : "no") +
                   "; joiner seen Joining/Joined: " + (joinerStates ? "yes" : "no"));
        return;
      }
      case FaultKind::quorumLoss:
        effect(anySample(target, during, [](const StateSample& s) { return s.clusterStatus == "non-Primary"; }),
               "survivor showed non-Primary");
        return;
      case FaultKind::stall:
        effect(anySample(target, {r_.applied, r_.removing}, [](const StateSample& s) { return s.truth == Truth::silent; }),
               "observer's answer overdue while stopped");
        return;
      case FaultKind::fullConnections:
        effect(fill_.refused > 0, std::to_string(fill_.held) + " sessions held, " + std::to_string(fill_.refused) +
                                      " logins refused with 1040" +
                                      (fill_.otherFailure.empty() ? "" : "; other failure: " + fill_.otherFailure));
        return;
      case FaultKind::socketMissing:
        effect(true, "socket renamed away and back");
        return;
      case FaultKind::serviceKill:
        effect(oldPid_ > 0 && newPid_ > 0 && newPid_ != oldPid_,
               "pid " + std::to_string(oldPid_) + " killed, " + std::to_string(newPid_) + " started");
        return;
      case FaultKind::drain:
        effect(drainThere_ && drainGone_, std::string("drain file there while held: ") + (drainThere_ ? "yes" : "no") +
                                              "; gone after: " + (drainGone_ ? "yes" : "no"));
        return;
      case FaultKind::clientFlood: {
        // Every client the service holds keeps a second descriptor for its check.
        const long full = static_cast<long>(serviceDescriptorLimit / 2) - 16;
        effect(floodDescriptors_ >= full && linesAfter_ > linesBefore_,
               std::to_string(2 * serviceDescriptorLimit) + " clients from 8 addresses; the service held up to " +
                   std::to_string(floodDescriptors_) + " of its " + std::to_string(serviceDescriptorLimit) +
                   " descriptors and wrote " + std::to_string(linesAfter_ - linesBefore_) +
                   " line(s) of clients closed to make room");
        return;
      }
    }
  }

 private:
  template <class Apply, class Undo>
  void hold(Apply apply, Undo undo) {
    // `applied` is marked after apply returns and `removing` before undo begins, so the fault is
    // fully in place between them. If apply throws, neither the wait nor undo runs, and runFault
    // fills in the missing marks.
    apply();
    r_.applied = now();
    sleepFor(r_.plan.holdSeconds);
    r_.removing = now();
    undo();
    r_.ended = now();
  }

  int nodes() const { return static_cast<int>(c_.services.size()); }

  // The other nodes that showed Donor/Desynced in `window`: " 2 3", or empty.
  std::string donorsBesides(int node, Window window) const {
    std::string donors;
    for (const NodeObserver* other : c_.observers)
      if (other->node() != node &&
          anySample(*other, window, [](const StateSample& s) { return s.localState == "Donor/Desynced"; }))
        donors += " " + std::to_string(other->node());
    return donors;
  }

  void effect(bool took, std::string evidence) {
    r_.tookEffect = took;
    // Restarts are appended for every kind, so evidence of a fault that took effect still tells
    // when a rejoin needed help.
    r_.evidence = std::move(evidence) + restarts_;
  }

  const FaultContext& c_;
  FaultRecord& r_;
  long sstBefore_ = 0;
  std::string restarts_;  // rejoins that needed another start
  Fill fill_;
  pid_t oldPid_ = -1, newPid_ = -1;
  bool drainThere_ = false, drainGone_ = false;
  long floodDescriptors_ = 0;
  long linesBefore_ = 0, linesAfter_ = 0;
};

}  // namespace

FaultRecord runFault(const FaultContext& context, const PlannedFault& plan) {
  FaultRecord record;
  record.plan = plan;
  record.started = now();
  FaultAction action(context, record);
  try {
    action.run();
  } catch (const std::exception& error) {
    record.failure = error.what();
    // Zero means not reached. If apply threw at 12 s, all three marks become 12 s and the span in
    // place is empty. If only undo threw, the real applied and removing are kept.
    if (record.ended == 0) record.ended = now();
    if (record.applied == 0) record.applied = record.ended;
    if (record.removing == 0) record.removing = record.ended;
  }
  // Both limits count from the end of the action, so a long hold or a slow restart does not use
  // them up.
  const Nanos limit = now() + settleLimit;
  const Nanos lookForLostQuorum = now() + lostQuorumAfter;
  std::string recovery;
  for (;;) {
    bool healthy = true;
    for (const NodeObserver* observer : context.observers)
      healthy = healthy && observer->healthyRun(record.ended, healthySamplesToSettle);
    if (healthy || now() > limit) {
      record.settledInTime = healthy;
      break;
    }
    // Tried on each pass until it has something to report. After a bootstrap, or a failed try, the
    // text is no longer empty and it is not repeated.
    if (recovery.empty() && now() > lookForLostQuorum) {
      try {
        recovery = restoreQuorumIfLost(context.cluster, static_cast<int>(context.services.size()));
      } catch (const std::exception& error) {
        recovery = std::string("; restoring quorum failed: ") + error.what();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Must be set before judging, as it closes the window that judgeEffect searches. The recovery
  // text follows after, because effect() overwrites the evidence.
  record.settled = now();
  action.judgeEffect();
  record.evidence += recovery;
  return record;
}

}  // namespace vellorin::soak
