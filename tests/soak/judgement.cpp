#include "judgement.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "footprint.hpp"

namespace vellorin::soak {

namespace {

using testing::AnswerKind;

// A rise of the aborted counters is the fault's if it comes this soon after
// the cluster was healthy again (a server notices a dropped client when it
// next reads from it).
constexpr Nanos abortGrace = seconds(5);

using testing::heapGivenBack;
using testing::heapSlackKb;

// Faults that drop connections to the server without a goodbye: a stopped
// server's clients give up; a full server refuses logins; a killed service
// or server leaves its connections half done.
bool faultAborts(FaultKind kind) {
  switch (kind) {
    case FaultKind::stall:
    case FaultKind::fullConnections:
    case FaultKind::serviceKill:
    case FaultKind::killAndIst:
    case FaultKind::wipeAndSst:
    case FaultKind::quorumLoss:
      return true;
    case FaultKind::desync:
    case FaultKind::isolate:
    case FaultKind::socketMissing:
    case FaultKind::drain:
    case FaultKind::clientFlood:
      return false;
  }
  return true;
}

std::string at(const Evidence& e, Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", toSeconds(t - e.trafficFrom));
  return text;
}

std::string describe(const Evidence& e, const AnswerRecord& a) {
  return std::string(requestKindName(a.kind)) + " to node " + std::to_string(a.node) + " sent at " +
         at(e, a.window.from) + ", answered at " + at(e, a.window.to) + ": " + testing::answerKindName(a.outcome);
}

// The samples around a window, for a failure message.
std::string samplesAround(const Evidence& e, const TruthIndex& truth, Window w) {
  std::string text;
  for (const StateSample& s : truth.samples()) {
    if (s.asked.to < w.from - milliseconds(200) || s.asked.from > w.to + milliseconds(200)) continue;
    text += "\n    sample " + at(e, s.asked.from) + ".." + at(e, s.asked.to) + ": " + truthName(s.truth) + " (" +
            s.clusterStatus + "/" + s.localState + "/" + s.ready + ")";
  }
  return text;
}

// For a failure message: the write through the node that says whether it
// could take one then, where its service keeps donors in.
std::string witnessWrite(const Evidence& e, const AnswerRecord& a) {
  const auto index = static_cast<std::size_t>(a.node - 1);
  if (index >= e.writes.size() || e.writes[index].empty()) return "";
  const WriteRecord* w = witnessOf(e.writes[index], a.window);
  if (w == nullptr) return "\n    witness write: none began in time";
  char took[32];
  std::snprintf(took, sizeof took, "%.0f ms", toSeconds(w->window.to - w->window.from) * 1000);
  return "\n    witness write " + at(e, w->window.from) + ".." + at(e, w->window.to) + " (" + took + "): " +
         (w->ok ? "ok" : "failed: " + w->error);
}

NodeSwitches switchesOf(const Evidence& e, int node) {
  const auto index = static_cast<std::size_t>(node - 1);
  return index < e.switches.size() ? e.switches[index] : NodeSwitches{};
}

// Where a node's service keeps donors in, the node may have been Primary,
// Donor/Desynced, ON in `window` (a donor's end shows Joined a moment
// later, and the samples cannot say when in between the service read its
// state), and it was not desynced by hand (that blocks no write, but an
// operator who desyncs a node wants it out).
bool mayBeKeptInDonor(const Evidence& e, const TruthIndex& truth, int node, Window window) {
  return switchesOf(e, node).keepsDonors && truth.mayBeDesyncedInPrimary(window) &&
         !truth.desyncedByHandDuring(window);
}

// A node proven not healthy may still serve in one case: it may be a donor
// kept in, and a write through it went through promptly at that moment.
bool donorCouldServe(const Evidence& e, const TruthIndex& truth, const AnswerRecord& a) {
  if (!mayBeKeptInDonor(e, truth, a.node, a.window)) return false;
  const auto index = static_cast<std::size_t>(a.node - 1);
  return index < e.writes.size() && writeTookPromptly(e.writes[index], a.window);
}

void judgeAnswers(const Evidence& e, Judgement& j) {
  const std::size_t count = e.answers.size();
  j.rulings.assign(count, Ruling::right);
  j.explainedBy.assign(count, -1);
  j.provenWindows.assign(e.truth.size(), {0, 0, 0});
  j.keptInDonor200.assign(e.truth.size(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    const AnswerRecord& a = e.answers[i];
    const TruthIndex& truth = e.truth[static_cast<std::size_t>(a.node - 1)];
    const bool healthy = truth.provenHealthy(a.window);
    const bool notHealthy = !healthy && truth.provenNotHealthy(a.window);
    ++j.provenWindows[static_cast<std::size_t>(a.node - 1)][healthy ? 0 : notHealthy ? 1 : 2];
    switch (a.outcome) {
      case AnswerKind::healthy: {
        // A drained service takes no new sessions, whatever the node's state.
        const bool drained = switchesOf(e, a.node).drainFile && truth.drainedThroughout(a.window);
        const bool keptInDonor = notHealthy && donorCouldServe(e, truth, a);
        if (drained || (notHealthy && !keptInDonor)) j.rulings[i] = Ruling::false200;
        else if (keptInDonor) ++j.keptInDonor200[static_cast<std::size_t>(a.node - 1)];
        break;
      }
      case AnswerKind::drained:
        // Right only where the file may have been, from a node that may have served.
        if (!switchesOf(e, a.node).drainFile || !truth.drainedDuring(a.window) ||
            (notHealthy && !donorCouldServe(e, truth, a)))
          j.rulings[i] = Ruling::false404;
        break;
      case AnswerKind::unhealthy:
        if (healthy) j.rulings[i] = Ruling::unexplained503;
        break;
      default: {
        bool serviceDown = false;
        for (const FaultRecord& f : e.faults)
          for (const NodeWindow& down : f.serviceDown)
            serviceDown = serviceDown || (down.node == a.node && down.window.overlaps(a.window));
        j.rulings[i] = serviceDown ? Ruling::allowedFailure : Ruling::wrongForm;
      }
    }
  }
  // Each 503 is paired with at most one event of its node's service inside
  // its window, and each event with at most one 503: the most pairs there
  // can be (windows by their end, each taking the earliest free event). A
  // 503 in a proven healthy window needs something the server did: the
  // service giving up after its own time limit is no evidence of that, so
  // such a 503 is paired only with another kind of event.
  for (std::size_t node = 0; node < e.truth.size(); ++node) {
    std::vector<std::size_t> unhealthy;
    for (std::size_t i = 0; i < count; ++i)
      if (e.answers[i].node == static_cast<int>(node + 1) && e.answers[i].outcome == AnswerKind::unhealthy) unhealthy.push_back(i);
    std::sort(unhealthy.begin(), unhealthy.end(),
              [&](std::size_t a, std::size_t b) { return e.answers[a].window.to < e.answers[b].window.to; });
    std::set<std::pair<Nanos, int>> free;
    for (std::size_t k = 0; k < e.wire[node].size(); ++k) free.insert({e.wire[node][k].at, static_cast<int>(k)});
    for (std::size_t i : unhealthy) {
      const Window w = e.answers[i].window;
      const bool needsServersWord = j.rulings[i] == Ruling::unexplained503;
      auto it = free.lower_bound({w.from, std::numeric_limits<int>::min()});
      while (it != free.end() && it->first <= w.to && needsServersWord &&
             e.wire[node][static_cast<std::size_t>(it->second)].reason == WireReason::serverSilent)
        ++it;
      if (it == free.end() || it->first > w.to) continue;
      j.explainedBy[i] = it->second;
      free.erase(it);
      if (j.rulings[i] == Ruling::unexplained503) j.rulings[i] = Ruling::explained503;
    }
  }
  int shown = 0;
  for (std::size_t i = 0; i < count && shown < 10; ++i) {
    const AnswerRecord& a = e.answers[i];
    const TruthIndex& truth = e.truth[static_cast<std::size_t>(a.node - 1)];
    switch (j.rulings[i]) {
      case Ruling::false200:
        j.failures.push_back("false 200: " + describe(e, a) + samplesAround(e, truth, a.window) +
                             witnessWrite(e, a));
        ++shown;
        break;
      case Ruling::unexplained503:
        j.failures.push_back("unexplained false 503: " + describe(e, a) + samplesAround(e, truth, a.window));
        ++shown;
        break;
      case Ruling::false404:
        j.failures.push_back("404 DRAIN with no drain file there or from a node that could not serve: " +
                             describe(e, a) + samplesAround(e, truth, a.window));
        ++shown;
        break;
      case Ruling::wrongForm:
        j.failures.push_back("malformed or missing answer with the service running: " + describe(e, a));
        ++shown;
        break;
      default:
        break;
    }
  }
}

// What the service can be held to at a sample: answers that say good, or
// not good, or either (a donor it may keep in, where a 503 is as right as
// a 200 with a prompt write).
enum class Follow { good, notGood, either };

void measureFollowing(const Evidence& e, Judgement& j) {
  for (std::size_t node = 0; node < e.truth.size(); ++node) {
    const TruthIndex& truth = e.truth[node];
    std::vector<std::pair<const StateSample*, Follow>> known;
    for (const StateSample& s : truth.samples()) {
      if (s.asked.to < e.trafficFrom || s.asked.from > e.trafficTo) continue;
      if (s.truth == Truth::silent || s.truth == Truth::unknown) continue;
      Follow follow = Follow::notGood;
      if (s.truth == Truth::healthy && !truth.unreachableDuring(s.asked)) follow = Follow::good;
      else if (mayBeKeptInDonor(e, truth, static_cast<int>(node + 1), s.asked)) follow = Follow::either;
      known.emplace_back(&s, follow);
    }
    std::vector<const AnswerRecord*> answers;
    for (const AnswerRecord& a : e.answers)
      if (a.node == static_cast<int>(node + 1)) answers.push_back(&a);
    std::sort(answers.begin(), answers.end(), [](auto* a, auto* b) { return a->window.to < b->window.to; });
    std::vector<std::size_t> changes;
    for (std::size_t n = 1; n < known.size(); ++n)
      if (known[n].second != known[n - 1].second) changes.push_back(n);
    for (std::size_t c = 0; c < changes.size(); ++c) {
      const std::size_t n = changes[c];
      if (known[n].second == Follow::either) continue;  // every answer is right there: none has to follow
      const Nanos changedBy = known[n].first->asked.to;
      const Nanos lastOld = known[n - 1].first->asked.to;
      const Nanos nextChange = c + 1 < changes.size() ? known[changes[c + 1]].first->asked.to : e.trafficTo;
      if (nextChange - changedBy < seconds(1)) continue;  // a flicker: no answer has to catch it
      // A drained node that turns healthy shows it by its 404.
      const auto reflects = [good = known[n].second == Follow::good](AnswerKind outcome) {
        return good ? outcome == AnswerKind::healthy || outcome == AnswerKind::drained : outcome == AnswerKind::unhealthy;
      };
      const auto first = std::lower_bound(answers.begin(), answers.end(), changedBy,
                                          [](const AnswerRecord* a, Nanos t) { return a->window.to < t; });
      bool found = false;
      for (auto it = first; it != answers.end() && (*it)->window.to < nextChange; ++it) {
        if (!reflects((*it)->outcome) || (*it)->window.from < lastOld) continue;
        j.followMs.push_back(static_cast<double>(std::max<Nanos>((*it)->window.to - changedBy, 0)) / 1e6);
        found = true;
        break;
      }
      if (!found) ++j.followMissed;
    }
  }
}

void checkFaults(const Evidence& e, Judgement& j) {
  for (const FaultRecord& f : e.faults) {
    const std::string name = std::string(faultName(f.plan.kind)) + " on node " + std::to_string(f.plan.node);
    if (!f.failure.empty()) j.failures.push_back(name + ": an action failed: " + f.failure);
    if (!f.settledInTime) j.failures.push_back(name + ": the cluster was not healthy again within the limit");
    if (!f.tookEffect) j.failures.push_back(name + ": did not take effect (" + f.evidence + ")");
    // Effects only the service's own witness shows.
    const auto& wire = e.wire[static_cast<std::size_t>(f.plan.node - 1)];
    const auto sawIn = [&](WireReason reason) {
      return std::any_of(wire.begin(), wire.end(), [&](const WireEvent& w) {
        return w.reason == reason && w.at >= f.applied && w.at <= f.removing;
      });
    };
    if (f.plan.kind == FaultKind::socketMissing && !sawIn(WireReason::socketMissing))
      j.failures.push_back(name + ": the service never found the socket missing");
    if (f.plan.kind == FaultKind::fullConnections && !sawIn(WireReason::tooManyConnections))
      j.failures.push_back(name + ": the service's login was never refused");
    // The pollers ask every half second at most: a drain that no answer
    // showed while the node itself said it was healthy did nothing. (The
    // node may fall out on its own while drained, after an earlier fault,
    // and is then rightly answered 503 throughout.)
    if (f.plan.kind == FaultKind::drain) {
      const TruthIndex& truth = e.truth[static_cast<std::size_t>(f.plan.node - 1)];
      bool drainShown = false, healthyWhileDrained = false;
      for (const AnswerRecord& a : e.answers) {
        if (a.node != f.plan.node || !a.window.within({f.applied, f.removing})) continue;
        drainShown = drainShown || a.outcome == AnswerKind::drained;
        healthyWhileDrained = healthyWhileDrained || truth.provenHealthy(a.window);
      }
      if (healthyWhileDrained && !drainShown)
        j.failures.push_back(name + ": the service never answered 404 DRAIN while the file was there");
    }
  }
}

void checkAborts(const Evidence& e, Judgement& j) {
  for (std::size_t node = 0; node < e.truth.size(); ++node) {
    const StateSample* last = nullptr;
    for (const StateSample& s : e.truth[node].samples()) {
      if (s.abortedClients < 0 || s.abortedConnects < 0) continue;
      if (last != nullptr && s.abortedClients >= last->abortedClients && s.abortedConnects >= last->abortedConnects &&
          (s.abortedClients > last->abortedClients || s.abortedConnects > last->abortedConnects)) {
        AbortRise rise{static_cast<int>(node + 1), {last->asked.to, s.asked.to}, s.abortedClients - last->abortedClients,
                       s.abortedConnects - last->abortedConnects};
        for (std::size_t f = 0; f < e.faults.size(); ++f)
          if (rise.between.overlaps({e.faults[f].started, e.faults[f].settled + abortGrace})) rise.fault = static_cast<int>(f);
        j.abortRises.push_back(rise);
        const std::string what = "Aborted_clients +" + std::to_string(rise.clients) + ", Aborted_connects +" +
                                 std::to_string(rise.connects) + " on node " + std::to_string(rise.node) + " at " +
                                 at(e, rise.between.to);
        if (rise.fault < 0) {
          j.failures.push_back(what + ", outside every fault");
        } else if (!faultAborts(e.faults[static_cast<std::size_t>(rise.fault)].plan.kind)) {
          j.failures.push_back(what + ", during " + faultName(e.faults[static_cast<std::size_t>(rise.fault)].plan.kind) +
                               ", which drops no connection");
        }
      }
      // A counter that fell belongs to a restarted server: counting starts again.
      last = &s;
    }
  }
}

void checkFlat(const std::vector<NodeIdle>& before, const std::vector<NodeIdle>& after, Judgement& j) {
  for (std::size_t node = 0; node < before.size(); ++node) {
    const std::string name = "node " + std::to_string(node + 1) + ": ";
    const NodeIdle& b = before[node];
    const NodeIdle& a = after[node];
    if (a.threads != 1) j.failures.push_back(name + "the service has " + std::to_string(a.threads) + " threads, not 1");
    if (a.descriptors != b.descriptors)
      j.failures.push_back(name + "the idle service holds " + std::to_string(a.descriptors) + " descriptors, " +
                           std::to_string(b.descriptors) + " at the start");
    if (a.serverConnections != b.serverConnections)
      j.failures.push_back(name + "the server has " + std::to_string(a.serverConnections) + " connections, " +
                           std::to_string(b.serverConnections) + " at the start");
    if (heapGivenBack && a.heapKb > b.heapKb + heapSlackKb)
      j.failures.push_back(name + "the idle service's heap is " + std::to_string(a.heapKb) + " KiB, " +
                           std::to_string(b.heapKb) + " KiB at the start");
  }
}

}  // namespace

Judgement judge(const Evidence& evidence, const std::vector<NodeIdle>& idleBefore,
                const std::vector<NodeIdle>& idleAfter) {
  Judgement j;
  judgeAnswers(evidence, j);
  measureFollowing(evidence, j);
  checkFaults(evidence, j);
  checkAborts(evidence, j);
  checkFlat(idleBefore, idleAfter, j);
  return j;
}

}  // namespace vellorin::soak
