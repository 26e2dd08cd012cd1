// The soak's own judging, on made-up timelines: a judge that could not tell
// a false answer from a right one would let every soak pass.
#include <gtest/gtest.h>

#include <set>

#include "answer_forms.hpp"
#include "fault_plan.hpp"
#include "judgement.hpp"

namespace vellorin::soak {
namespace {

using testing::Outcome;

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
  serviceKill.plan = {FaultKind::serviceKill, 1, 1, 1};
  serviceKill.serviceDown.push_back({1, {seconds(15), seconds(16)}});
  serviceKill.settledInTime = serviceKill.tookEffect = true;
  e.faults.push_back(serviceKill);
  e.truth.emplace_back(1, timeline(), e.faults);
  e.trafficFrom = 0;
  e.trafficTo = seconds(20);
  const auto answer = [](double from, Outcome outcome) {
    return AnswerRecord{1, RequestKind::kubernetes, {seconds(from), seconds(from + 0.01)}, outcome};
  };
  e.answers = {
      answer(2, Outcome::healthy),       // right
      answer(12, Outcome::healthy),      // false 200
      answer(3, Outcome::unhealthy),     // 503 while healthy, nothing from the server
      answer(4, Outcome::unhealthy),     // 503 while healthy, the state row left out
      answer(6, Outcome::malformed),     // the service was running
      answer(15.5, Outcome::noConnection),  // the service was killed
      answer(8, Outcome::unhealthy),     // 503 while healthy, the service gave up on its own
  };
  WireEvent leftOut{seconds(4.005), 1, WireReason::stateLeftOut, "rows Primary - ON"};
  // An event outside every window explains nothing.
  WireEvent elsewhere{seconds(7), 1, WireReason::tooManyConnections, "err 1040 greeting"};
  // The service's own time limit is no word of the server's.
  WireEvent gaveUp{seconds(8.005), 1, WireReason::serverSilent, "abandoned"};
  e.wire = {{leftOut, elsewhere, gaveUp}};
  const NodeIdle idle{8, 1, 1, 900};
  const Judgement j = judge(e, {idle}, {idle});
  const std::vector<Verdict> expected{Verdict::right,     Verdict::false200,       Verdict::unexplained503,
                                      Verdict::explained503, Verdict::wrongForm, Verdict::allowedFailure,
                                      Verdict::unexplained503};
  EXPECT_EQ(j.verdicts, expected);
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
    Outcome outcome;
  } cases[] = {
      {RequestKind::haproxy, answer("HTTP/1.0 200 OK", "3", "OK\n"), Outcome::healthy},
      {RequestKind::haproxy, answer("HTTP/1.1 200 OK", "3", "OK\n"), Outcome::malformed},
      {RequestKind::kubernetes, answer("HTTP/1.1 503 Service Unavailable", "5", "FAIL\n"), Outcome::unhealthy},
      {RequestKind::head, answer("HTTP/1.1 503 Service Unavailable", "5", ""), Outcome::unhealthy},
      {RequestKind::head, answer("HTTP/1.1 200 OK", "3", "OK\n"), Outcome::malformed},
      {RequestKind::burst, answer("HTTP/1.1 200 OK", "5", "OK\n"), Outcome::malformed},
      {RequestKind::burst, "", Outcome::malformed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judgeAnswerTo(c.kind, c.received, false), c.outcome) << requestKindName(c.kind) << ": " << c.received;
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
