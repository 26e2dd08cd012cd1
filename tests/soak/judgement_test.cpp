// The soak's own judging, on made-up timelines: a judge that could not tell
// a false answer from a right one would let every soak pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "answer_forms.hpp"
#include "fault_plan.hpp"
#include "judgement.hpp"
#include "write_witness.hpp"

namespace vellorin::soak {
namespace {

using testing::AnswerKind;

StateSample sampleAt(double from, double to, Truth truth) {
  StateSample sample;
  sample.asked = {seconds(from), seconds(to)};
  sample.truth = truth;
  return sample;
}

// Healthy every 40 ms up to 10 s, not healthy after, one unknown sample at 5 s.
std::vector<StateSample> timeline() {
  std::vector<StateSample> samples;
  for (double t = 0; t < 20; t += 0.04) {
    const Truth truth = t > 4.99 && t < 5.03 ? Truth::unknown : t < 10 ? Truth::healthy : Truth::unhealthy;
    samples.push_back(sampleAt(t, t + 0.002, truth));
  }
  return samples;
}

TEST(SoakTruth, AWindowIsProvenOnlyBySamplesAroundAndInsideIt) {
  const TruthIndex truth(1, timeline(), {});
  struct Case {
    double from, to;
    bool healthy, notHealthy;
  } cases[] = {
      {1.01, 1.5, true, false},     // inside the healthy span
      {12.01, 12.3, false, true},   // inside the unhealthy span
      {9.9, 10.1, false, false},    // across the change
      {4.9, 5.1, false, false},     // an unknown sample inside
      {-1, -0.5, false, false},     // before the first sample
      {19.99, 25, false, false},    // after the last
  };
  for (const Case& c : cases) {
    const Window w{seconds(c.from), seconds(c.to)};
    EXPECT_EQ(truth.provenHealthy(w), c.healthy) << c.from << ".." << c.to;
    EXPECT_EQ(truth.provenNotHealthy(w), c.notHealthy) << c.from << ".." << c.to;
  }
  // Samples a blind second apart prove nothing between them.
  const TruthIndex sparse(1, {sampleAt(0, 0.01, Truth::healthy), sampleAt(3, 3.01, Truth::healthy)}, {});
  EXPECT_FALSE(sparse.provenHealthy({seconds(1), seconds(2)}));
}

TEST(SoakJudgement, FindsFalseAnswersAndExplainsOnlyWithTheServersEvidence) {
  Evidence e;
  FaultRecord serviceKill;
  serviceKill.plan = {FaultKind::serviceKill, 1, 1, 1, 0};
  serviceKill.serviceDown.push_back({1, {seconds(15), seconds(16)}});
  serviceKill.settledInTime = serviceKill.tookEffect = true;
  e.faults.push_back(serviceKill);
  e.truth.emplace_back(1, timeline(), e.faults);
  e.trafficFrom = 0;
  e.trafficTo = seconds(20);
  const auto answer = [](double from, AnswerKind outcome) {
    return AnswerRecord{1, RequestKind::kubernetes, {seconds(from), seconds(from + 0.01)}, outcome};
  };
  e.answers = {
      answer(2, AnswerKind::healthy),       // right
      answer(12, AnswerKind::healthy),      // false 200
      answer(3, AnswerKind::unhealthy),     // 503 while healthy, nothing from the server
      answer(4, AnswerKind::unhealthy),     // 503 while healthy, the state row left out
      answer(6, AnswerKind::malformed),     // the service was running
      answer(15.5, AnswerKind::noConnection),  // the service was killed
      answer(8, AnswerKind::unhealthy),     // 503 while healthy, the service gave up on its own
  };
  WireEvent leftOut{seconds(4.005), 1, WireReason::stateLeftOut, "rows Primary - ON"};
  // An event outside every window explains nothing.
  WireEvent elsewhere{seconds(7), 1, WireReason::tooManyConnections, "err 1040 greeting"};
  // The service's own time limit is no word of the server's.
  WireEvent gaveUp{seconds(8.005), 1, WireReason::serverSilent, "abandoned"};
  e.wire = {{leftOut, elsewhere, gaveUp}};
  const NodeIdle idle{8, 1, 1, 900};
  const Judgement j = judge(e, {idle}, {idle});
  const std::vector<Ruling> expected{Ruling::right,     Ruling::false200,       Ruling::unexplained503,
                                      Ruling::explained503, Ruling::wrongForm, Ruling::allowedFailure,
                                      Ruling::unexplained503};
  EXPECT_EQ(j.rulings, expected);
  EXPECT_EQ(j.explainedBy[3], 0);
  EXPECT_EQ(j.failures.size(), 4u) << ::testing::PrintToString(j.failures);
}

TEST(SoakAnswerForms, EachKindGetsItsOwnExactForm) {
  const std::string date = "Tue, 15 Dec 2026 08:30:00 GMT";
  const auto answer = [&](const std::string& status, const std::string& length, const std::string& body) {
    return status + "\r\nContent-Type: text/plain\r\nConnection: close\r\nDate: " + date +
           "\r\nContent-Length: " + length + "\r\n\r\n" + body;
  };
  struct Case {
    RequestKind kind;
    std::string received;
    AnswerKind outcome;
    bool drainForm = false;  // the service runs with a drain file
  } cases[] = {
      {RequestKind::haproxy, answer("HTTP/1.0 200 OK", "3", "OK\n"), AnswerKind::healthy},
      {RequestKind::haproxy, answer("HTTP/1.1 200 OK", "3", "OK\n"), AnswerKind::malformed},
      {RequestKind::kubernetes, answer("HTTP/1.1 503 Service Unavailable", "5", "FAIL\n"), AnswerKind::unhealthy},
      {RequestKind::head, answer("HTTP/1.1 503 Service Unavailable", "5", ""), AnswerKind::unhealthy},
      {RequestKind::head, answer("HTTP/1.1 200 OK", "3", "OK\n"), AnswerKind::malformed},
      {RequestKind::burst, answer("HTTP/1.1 200 OK", "5", "OK\n"), AnswerKind::malformed},
      {RequestKind::burst, "", AnswerKind::malformed},
      // 404 DRAIN: an answer only from a service with a drain file, and then only in its exact form.
      {RequestKind::haproxy, answer("HTTP/1.0 404 Not Found", "6", "DRAIN\n"), AnswerKind::drained, true},
      {RequestKind::kubernetes, answer("HTTP/1.1 404 Not Found", "6", "DRAIN\n"), AnswerKind::drained, true},
      {RequestKind::burst, answer("HTTP/1.1 404 Not Found", "6", "DRAIN\n"), AnswerKind::drained, true},
      {RequestKind::head, answer("HTTP/1.1 404 Not Found", "6", ""), AnswerKind::drained, true},
      {RequestKind::kubernetes, answer("HTTP/1.1 404 Not Found", "6", "DRAIN\n"), AnswerKind::malformed},
      {RequestKind::haproxy, answer("HTTP/1.0 404 Not Found", "6", "DRAIN\n"), AnswerKind::malformed},
      {RequestKind::haproxy, answer("HTTP/1.1 404 Not Found", "6", "DRAIN\n"), AnswerKind::malformed, true},
      {RequestKind::kubernetes, answer("HTTP/1.1 404 Not Found", "5", "FAIL\n"), AnswerKind::malformed, true},
      {RequestKind::burst, answer("HTTP/1.1 404 Not Found", "5", "DRAIN"), AnswerKind::malformed, true},
      {RequestKind::head, answer("HTTP/1.1 404 Not Found", "6", "DRAIN\n"), AnswerKind::malformed, true},
      // The old forms stay what they were with a drain file.
      {RequestKind::kubernetes, answer("HTTP/1.1 200 OK", "3", "OK\n"), AnswerKind::healthy, true},
      {RequestKind::haproxy, answer("HTTP/1.0 503 Service Unavailable", "5", "FAIL\n"), AnswerKind::unhealthy, true},
      {RequestKind::burst, answer("HTTP/1.1 200 OK", "6", "DRAIN\n"), AnswerKind::malformed, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judgeAnswerTo(c.kind, c.received, false, c.drainForm), c.outcome)
        << requestKindName(c.kind) << (c.drainForm ? " (drain file)" : "") << ": " << c.received;
}

// The write witness: the write in flight at an answer, or the next one, says
// whether the node took a write then.
TEST(SoakWriteWitness, AWriteInFlightOrJustAfterSaysWhetherTheNodeTookWrites) {
  const auto write = [](double from, double to, bool ok) { return WriteRecord{{seconds(from), seconds(to)}, ok, {}}; };
  const std::vector<WriteRecord> writes{
      write(0, 0.01, true),     write(0.11, 0.12, true), write(0.22, 3.5, true),  // held by a lock
      write(3.6, 3.61, true),   write(3.71, 3.72, false), write(6, 6.01, true),
  };
  struct Case {
    double from, to;
    bool prompt;
  } cases[] = {
      {0.05, 0.06, true},    // the next write took 10 ms
      {0.005, 0.006, true},  // the one in flight ended at once
      {1.0, 1.01, false},    // the one in flight ended 2.5 s later
      {1.6, 1.61, true},     // it ended 1.9 s later: the lock was lifting, or the disk slow
      {3.65, 3.66, false},   // the next write failed
      {4.0, 4.01, false},    // no write for 2 s after: no witness
      {7.0, 7.01, false},    // none after at all
  };
  for (const Case& c : cases)
    EXPECT_EQ(writeTookPromptly(writes, {seconds(c.from), seconds(c.to)}), c.prompt) << c.from;
  EXPECT_FALSE(writeTookPromptly({}, {seconds(1), seconds(1.01)}));
}

StateSample stateAt(double from, const char* cluster, const char* local, const char* ready) {
  StateSample sample = sampleAt(from, from + 0.002, Truth::unknown);
  sample.clusterStatus = cluster, sample.localState = local, sample.ready = ready;
  sample.truth = truthOf(healthOf(sample));
  return sample;
}

// The switches' rules on one node: healthy up to 10 s with its drain file
// there from 2 to 4 s (created from 1.9 s, gone by 4.1 s); a donor from 10
// to 20 s whose writes went through at once except from 13 to 16 s, and
// which was desynced by hand from 15 to 17 s; non-Primary from 20 s.
TEST(SoakJudgement, SwitchesDecideWhatA200OrA404IsRightFor) {
  std::vector<StateSample> samples;
  for (double t = 0; t < 25; t += 0.04)
    samples.push_back(t < 10   ? stateAt(t, "Primary", "Synced", "ON")
                      : t < 20 ? stateAt(t, "Primary", "Donor/Desynced", "ON")
                               : stateAt(t, "non-Primary", "Initialized", "OFF"));
  FaultRecord drain;
  drain.plan = {FaultKind::drain, 1, 2, 5, 0};
  drain.started = seconds(1.9), drain.applied = seconds(2), drain.removing = seconds(4), drain.ended = seconds(4.1);
  drain.drainedSurely.push_back({1, {drain.applied, drain.removing}});
  drain.drainedMaybe.push_back({1, {drain.started, drain.ended}});
  FaultRecord desync;
  desync.plan = {FaultKind::desync, 1, 2, 5, 0};
  desync.started = seconds(15), desync.applied = seconds(15.01), desync.removing = seconds(17), desync.ended = seconds(17.01);
  for (FaultRecord* f : {&drain, &desync}) f->settledInTime = f->tookEffect = true;
  std::vector<WriteRecord> writes;
  for (double t = 9.5; t < 25; t += 0.11) {
    if (t >= 13 && t < 16) {
      writes.push_back({{seconds(13), seconds(16)}, true, {}});  // waits for a global read lock
      t = 16;
    }
    writes.push_back({{seconds(t), seconds(t + 0.01)}, t < 20, {}});  // a non-Primary node refuses writes
  }
  const NodeSwitches none{}, drainOnly{true, false}, donors{false, true}, both{true, true};
  struct Case {
    const char* name;
    NodeSwitches switches;
    double at;
    AnswerKind outcome;
    bool witness;  // the node's writes were witnessed
    Ruling ruling;
  } cases[] = {
      {"drained healthy node: 404", drainOnly, 3, AnswerKind::drained, true, Ruling::right},
      {"drained healthy node: 200", drainOnly, 3, AnswerKind::healthy, true, Ruling::false200},
      {"drained healthy node: 503", drainOnly, 3, AnswerKind::unhealthy, true, Ruling::unexplained503},
      {"file being created: 200", drainOnly, 1.95, AnswerKind::healthy, true, Ruling::right},
      {"file being created: 404", drainOnly, 1.95, AnswerKind::drained, true, Ruling::right},
      {"file being removed: 200", drainOnly, 4.05, AnswerKind::healthy, true, Ruling::right},
      {"no file: 404", drainOnly, 6, AnswerKind::drained, true, Ruling::false404},
      {"no file: 200", drainOnly, 6, AnswerKind::healthy, true, Ruling::right},
      {"no drain switch: 404", none, 3, AnswerKind::drained, true, Ruling::false404},
      {"no switch: 200 from a healthy node", none, 3, AnswerKind::healthy, true, Ruling::right},
      {"no donor switch: 200 from a donor", drainOnly, 11, AnswerKind::healthy, true, Ruling::false200},
      {"donor took writes: 200", donors, 11, AnswerKind::healthy, true, Ruling::right},
      {"donor took writes: 503", donors, 11, AnswerKind::unhealthy, true, Ruling::right},
      {"donor took writes, both switches: 200", both, 11, AnswerKind::healthy, true, Ruling::right},
      {"donor, nothing witnessed: 200", donors, 11, AnswerKind::healthy, false, Ruling::false200},
      {"donor holding a read lock: 200", donors, 13.5, AnswerKind::healthy, true, Ruling::false200},
      {"desynced by hand, writes go through: 200", donors, 16, AnswerKind::healthy, true, Ruling::false200},
      {"desynced by hand: 503", donors, 16, AnswerKind::unhealthy, true, Ruling::right},
      {"non-Primary: 200", donors, 22, AnswerKind::healthy, true, Ruling::false200},
      {"donor took writes, no file: 404", both, 11, AnswerKind::drained, true, Ruling::false404},
      {"across Synced and Donor: 200", donors, 9.99, AnswerKind::healthy, true, Ruling::right},
  };
  const NodeIdle idle{8, 1, 1, 900};
  for (const Case& c : cases) {
    Evidence e;
    e.faults = {drain, desync};
    e.truth.emplace_back(1, samples, e.faults);
    e.trafficFrom = 0;
    e.trafficTo = seconds(25);
    e.switches = {c.switches};
    e.writes = {c.witness ? writes : std::vector<WriteRecord>{}};
    e.answers = {AnswerRecord{1, RequestKind::haproxy, {seconds(c.at), seconds(c.at + 0.01)}, c.outcome}};
    e.wire = std::vector<std::vector<WireEvent>>(1);
    const Judgement j = judge(e, {idle}, {idle});
    EXPECT_EQ(j.rulings.at(0), c.ruling) << c.name << ": " << ::testing::PrintToString(j.failures);
    // Inside the donor's span (10 to 20 s) a 200 is right only as a kept-in donor's, and counted so.
    const bool keptIn = c.ruling == Ruling::right && c.outcome == AnswerKind::healthy && c.at >= 10 && c.at < 20;
    EXPECT_EQ(j.keptInDonor200.at(0), keptIn ? 1 : 0) << c.name;
    // A false 200 of a node with a witness shows the write it was judged by.
    if (c.at == 13.5 && c.outcome == AnswerKind::healthy) {
      EXPECT_NE(::testing::PrintToString(j.failures).find("witness write 13.000 s..16.000 s (3000 ms): ok"),
                std::string::npos)
          << ::testing::PrintToString(j.failures);
    }
  }
}

// A donor's end: Donor/Desynced up to 10 s, Joined to 12 s, Synced after,
// every write through it prompt. A 200 sent while the last sample said
// Donor/Desynced and the next one says Joined may have read either: right,
// as a kept-in donor's. A 200 while it was Joined throughout is false.
TEST(SoakJudgement, ADonorsLast200BeforeItShowsJoinedIsRight) {
  std::vector<StateSample> samples;
  for (double t = 0; t < 15; t += 0.04)
    samples.push_back(stateAt(t, "Primary", t < 10 ? "Donor/Desynced" : t < 12 ? "Joined" : "Synced", "ON"));
  std::vector<WriteRecord> writes;
  for (double t = 0; t < 15; t += 0.1) writes.push_back({{seconds(t), seconds(t + 0.01)}, true, {}});
  const NodeIdle idle{8, 1, 1, 900};
  for (const auto& [at, verdict, keptIn] : {std::tuple{9.99, Ruling::right, 1L}, std::tuple{11.0, Ruling::false200, 0L}}) {
    Evidence e;
    e.truth.emplace_back(1, samples, e.faults);
    e.trafficTo = seconds(15);
    e.switches = {{false, true}};
    e.writes = {writes};
    e.answers = {AnswerRecord{1, RequestKind::haproxy, {seconds(at), seconds(at + 0.015)}, AnswerKind::healthy}};
    e.wire = std::vector<std::vector<WireEvent>>(1);
    const Judgement j = judge(e, {idle}, {idle});
    EXPECT_EQ(j.rulings.at(0), verdict) << "at " << at << ": " << ::testing::PrintToString(j.failures);
    EXPECT_EQ(j.keptInDonor200.at(0), keptIn) << "at " << at;
  }
}

// How soon answers follow the truth, on a node that is a donor from 10 to
// 20 s (then Joined to 22 s) and from 30 to 40 s (then Synced at once),
// Synced otherwise, every write through it prompt, its service answering
// 200 throughout except 503 from 20.3 to 22 s. Where the service keeps
// donors in, its 200s as a donor are right, and only the donor's ends are
// changes to follow; where it does not, the second donor's 200s fail to
// follow it.
TEST(SoakJudgement, AKeptInDonorsWindowIsNoChangeTheAnswersMissed) {
  std::vector<StateSample> samples;
  for (double t = 0; t < 50; t += 0.04) {
    const bool donor = (t >= 10 && t < 20) || (t >= 30 && t < 40);
    samples.push_back(stateAt(t, "Primary", donor ? "Donor/Desynced" : t >= 20 && t < 22 ? "Joined" : "Synced", "ON"));
  }
  std::vector<WriteRecord> writes;
  for (double t = 0; t < 50; t += 0.1) writes.push_back({{seconds(t), seconds(t + 0.01)}, true, {}});
  std::vector<AnswerRecord> answers;
  for (double t = 0.1; t < 50; t += 0.25)
    answers.push_back({1, RequestKind::haproxy, {seconds(t), seconds(t + 0.01)},
                       t >= 20.3 && t < 22.05 ? AnswerKind::unhealthy : AnswerKind::healthy});
  const NodeIdle idle{8, 1, 1, 900};
  for (const bool keepsDonors : {true, false}) {
    Evidence e;
    e.truth.emplace_back(1, samples, e.faults);
    e.trafficTo = seconds(50);
    e.switches = {{false, keepsDonors}};
    e.writes = {writes};
    e.answers = answers;
    e.wire = std::vector<std::vector<WireEvent>>(1);
    const Judgement j = judge(e, {idle}, {idle});
    if (keepsDonors) {
      EXPECT_EQ(j.followMissed, 0);
      // Followed: the first donor's end into Joined, Joined into Synced, the second donor's end.
      EXPECT_EQ(j.followMs.size(), 3u) << ::testing::PrintToString(j.followMs);
      for (const double ms : j.followMs) EXPECT_LT(ms, 500) << ::testing::PrintToString(j.followMs);
    } else {
      EXPECT_EQ(j.followMissed, 1) << ::testing::PrintToString(j.followMs);
    }
  }
}

// The failures of a run with a drain of node 1 from `at` for 2 s, and one
// answer in its middle.
std::vector<std::string> drainFailures(double at, AnswerKind outcome) {
  FaultRecord drain;
  drain.plan = {FaultKind::drain, 1, 2, 5, 0};
  drain.started = seconds(at - 0.1), drain.applied = seconds(at), drain.removing = seconds(at + 2);
  drain.ended = seconds(at + 2.1);
  drain.drainedSurely.push_back({1, {drain.applied, drain.removing}});
  drain.drainedMaybe.push_back({1, {drain.started, drain.ended}});
  drain.settledInTime = drain.tookEffect = true;
  Evidence e;
  e.faults = {drain};
  e.truth.emplace_back(1, timeline(), e.faults);
  e.trafficTo = seconds(20);
  e.switches = {{true, false}};
  e.answers = {AnswerRecord{1, RequestKind::head, {seconds(at + 1), seconds(at + 1.01)}, outcome}};
  e.wire = std::vector<std::vector<WireEvent>>(1);
  const NodeIdle idle{8, 1, 1, 900};
  return judge(e, {idle}, {idle}).failures;
}

bool neverDrained(const std::vector<std::string>& failures) {
  return std::any_of(failures.begin(), failures.end(),
                     [](const std::string& f) { return f.find("never answered 404 DRAIN") != std::string::npos; });
}

// A drain that no answer showed while the node was healthy did nothing, and
// the soak says so; a node that fell out on its own while drained (the
// timeline's node is unhealthy from 10 s on) is rightly answered 503
// throughout.
TEST(SoakJudgement, ADrainNoAnswerShowedWhileHealthyFails) {
  EXPECT_FALSE(neverDrained(drainFailures(2, AnswerKind::drained))) << ::testing::PrintToString(drainFailures(2, AnswerKind::drained));
  EXPECT_TRUE(neverDrained(drainFailures(2, AnswerKind::unhealthy)))
      << ::testing::PrintToString(drainFailures(2, AnswerKind::unhealthy));
  EXPECT_FALSE(neverDrained(drainFailures(12, AnswerKind::unhealthy)))
      << ::testing::PrintToString(drainFailures(12, AnswerKind::unhealthy));
}

TEST(SoakFaultPlan, ADrainJoinsTheCycleOnlyWhereADrainFileIsSet) {
  Dice plain(7), same(7), withDrain(7);
  const auto a = planCycle(plain, 3);
  const auto b = planCycle(same, 3, {});
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].node, b[i].node);
    EXPECT_NE(a[i].kind, FaultKind::drain);
  }
  const auto c = planCycle(withDrain, 3, {3});
  EXPECT_EQ(c.size(), a.size() + 1);
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const PlannedFault& f) { return f.kind == FaultKind::drain && f.node == 3; }), 1);
}

// A node that keeps donors in gives the state of the cycle's wipe+SST,
// which strikes another node; the order of the faults stays the seed's.
TEST(SoakFaultPlan, ANodeThatKeepsDonorsInGivesTheWipedNodesState) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    Dice plain(seed), withDonor(seed);
    const auto a = planCycle(plain, 3, {3});
    const auto b = planCycle(withDonor, 3, {3}, {3});
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].kind, b[i].kind);
      EXPECT_EQ(a[i].donor, 0);
      if (b[i].kind != FaultKind::wipeAndSst) {
        EXPECT_EQ(b[i].donor, 0);
        continue;
      }
      EXPECT_EQ(b[i].donor, 3) << "seed " << seed;
      EXPECT_NE(b[i].node, 3) << "seed " << seed;
    }
  }
}

TEST(SoakFaultPlan, ASeedGivesOneOrderWithEveryFaultOnce) {
  Dice first(42), second(42), other(43);
  const auto a = planCycle(first, 3);
  const auto b = planCycle(second, 3);
  const auto c = planCycle(other, 3);
  std::set<FaultKind> kinds;
  for (std::size_t i = 0; i < a.size(); ++i) {
    kinds.insert(a[i].kind);
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].holdSeconds, b[i].holdSeconds);
    EXPECT_GE(a[i].node, 1);
    EXPECT_LE(a[i].node, 3);
  }
  EXPECT_EQ(kinds.size(), std::size(everyFault));
  bool differs = false;
  for (std::size_t i = 0; i < a.size(); ++i) differs = differs || a[i].kind != c[i].kind;
  EXPECT_TRUE(differs) << "another seed, another order";
}

}  // namespace
}  // namespace vellorin::soak
