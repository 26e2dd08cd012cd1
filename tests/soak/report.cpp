#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace vellorin::soak {

namespace {

using testing::AnswerKind;

std::string fixed(double value, int decimals = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

std::string faultCode(FaultKind kind) {
  switch (kind) {
    case FaultKind::desync: return "D";
    case FaultKind::isolate: return "I";
    case FaultKind::killAndIst: return "K";
    case FaultKind::wipeAndSst: return "S";
    case FaultKind::quorumLoss: return "Q";
    case FaultKind::stall: return "P";
    case FaultKind::fullConnections: return "C";
    case FaultKind::socketMissing: return "F";
    case FaultKind::serviceKill: return "V";
    case FaultKind::drain: return "N";
    case FaultKind::clientFlood: return "L";
  }
  return "?";
}

int truthColour(Truth truth) {
  switch (truth) {
    case Truth::healthy: return 0x2CA02C;
    case Truth::unhealthy: return 0xD62728;
    case Truth::unreachable: return 0x202020;
    case Truth::silent: return 0x9467BD;
    case Truth::unknown: return 0xB0B0B0;
  }
  return 0;
}

void answersSection(std::ostringstream& out, const Evidence& e, const Judgement& j) {
  const std::size_t nodes = e.truth.size();
  out << "\n| node | answers | 200 | 503 | 404 DRAIN | other | in proven healthy windows | in proven not-healthy windows | "
         "unproven | false 200 | false 404 | false 503 explained | false 503 unexplained | malformed (service up) | "
         "failed while service killed |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t node = 0; node <= nodes; ++node) {
    std::map<Ruling, long> rulings;
    std::map<AnswerKind, long> outcomes;
    long total = 0;
    std::array<long, 3> proven{0, 0, 0};
    for (std::size_t i = 0; i < e.answers.size(); ++i) {
      if (node < nodes && e.answers[i].node != static_cast<int>(node + 1)) continue;
      ++total;
      ++rulings[j.rulings[i]];
      ++outcomes[e.answers[i].outcome];
    }
    for (std::size_t k = 0; k < nodes; ++k)
      if (node == nodes || node == k)
        for (int c = 0; c < 3; ++c) proven[static_cast<std::size_t>(c)] += j.provenWindows[k][static_cast<std::size_t>(c)];
    out << "| " << (node < nodes ? std::to_string(node + 1) : std::string("all")) << " | " << total << " | "
        << outcomes[AnswerKind::healthy] << " | " << outcomes[AnswerKind::unhealthy] << " | " << outcomes[AnswerKind::drained]
        << " | " << total - outcomes[AnswerKind::healthy] - outcomes[AnswerKind::unhealthy] - outcomes[AnswerKind::drained]
        << " | " << proven[0] << " | " << proven[1] << " | " << proven[2] << " | " << rulings[Ruling::false200]
        << " | " << rulings[Ruling::false404] << " | "
        << rulings[Ruling::explained503] << " | " << rulings[Ruling::unexplained503] << " | "
        << rulings[Ruling::wrongForm] << " | " << rulings[Ruling::allowedFailure] << " |\n";
  }
  out << "\n| request | answers | 200 | 503 | 404 DRAIN | other | median ms | p99 ms | slowest ms |\n"
         "|---|---|---|---|---|---|---|---|---|\n";
  for (RequestKind kind : {RequestKind::haproxy, RequestKind::kubernetes, RequestKind::head, RequestKind::burst}) {
    long total = 0, ok = 0, fail = 0, drained = 0;
    std::vector<double> ms;
    for (const AnswerRecord& a : e.answers) {
      if (a.kind != kind) continue;
      ++total;
      ok += a.outcome == AnswerKind::healthy;
      fail += a.outcome == AnswerKind::unhealthy;
      drained += a.outcome == AnswerKind::drained;
      ms.push_back(static_cast<double>(a.window.to - a.window.from) / 1e6);
    }
    out << "| " << requestKindName(kind) << " | " << total << " | " << ok << " | " << fail << " | " << drained << " | "
        << total - ok - fail - drained << " | " << fixed(median(ms)) << " | " << fixed(percentile(ms, 0.99)) << " | "
        << fixed(ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end())) << " |\n";
  }
}

void reasonsSection(std::ostringstream& out, const Evidence& e, const Judgement& j) {
  std::vector<long> all(wireReasonCount + 1, 0), inHealthy(wireReasonCount + 1, 0);
  for (std::size_t i = 0; i < e.answers.size(); ++i) {
    if (e.answers[i].outcome != AnswerKind::unhealthy) continue;
    const int event = j.explainedBy[i];
    const auto& wire = e.wire[static_cast<std::size_t>(e.answers[i].node - 1)];
    const int reason = event < 0 ? wireReasonCount : static_cast<int>(wire[static_cast<std::size_t>(event)].reason);
    ++all[static_cast<std::size_t>(reason)];
    if (j.rulings[i] == Ruling::explained503 || j.rulings[i] == Ruling::unexplained503)
      ++inHealthy[static_cast<std::size_t>(reason)];
  }
  out << "\n| the server's reason, from the wire witness | all 503s | 503s in proven healthy windows |\n|---|---|---|\n";
  for (int r = 0; r <= wireReasonCount; ++r) {
    const auto index = static_cast<std::size_t>(r);
    if (all[index] == 0 && r != wireReasonCount) continue;
    out << "| " << (r < wireReasonCount ? wireReasonName(static_cast<WireReason>(r)) : "none seen") << " | "
        << all[index] << " | " << inHealthy[index] << " |\n";
  }
}

void faultsSection(std::ostringstream& out, const Evidence& e, const Judgement& j) {
  out << "\n| # | at s | fault | node | held s | back to healthy s | took effect | evidence | 503s from its nodes | aborted clients/connects |\n"
         "|---|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t f = 0; f < e.faults.size(); ++f) {
    const FaultRecord& r = e.faults[f];
    long unhealthy = 0;
    for (const AnswerRecord& a : e.answers) {
      const bool itsNode = a.node == r.plan.node || r.plan.kind == FaultKind::quorumLoss;
      if (itsNode && a.outcome == AnswerKind::unhealthy && a.window.overlaps({r.started, r.settled})) ++unhealthy;
    }
    long clients = 0, connects = 0;
    for (const AbortRise& rise : j.abortRises)
      if (rise.fault == static_cast<int>(f)) clients += rise.clients, connects += rise.connects;
    out << "| " << f + 1 << " | " << fixed(toSeconds(r.started - e.trafficFrom)) << " | " << faultName(r.plan.kind)
        << " | " << r.plan.node << (r.plan.kind == FaultKind::quorumLoss ? " survives" : "") << " | "
        << fixed(toSeconds(r.removing - r.applied)) << " | " << fixed(toSeconds(r.settled - r.ended)) << " | "
        << (r.tookEffect ? "yes" : "**no**") << " | " << r.evidence << (r.failure.empty() ? "" : "; failed: " + r.failure)
        << " | " << unhealthy << " | " << clients << "/" << connects << " |\n";
  }
}

// For each node whose service runs with a switch: what the switches met.
void switchesSection(std::ostringstream& out, const Evidence& e, const Judgement& j) {
  bool any = false;
  for (const NodeSwitches& s : e.switches) any = any || s.drainFile || s.keepsDonors;
  if (!any) return;
  out << "\n| node | switches | answers while drained throughout: 404/200/503 | answers in proven Donor/Desynced "
         "windows: 200/503 (of them desynced by hand) | 200s of a kept-in donor, each with a prompt write | false 200 | "
         "false 404 | witness writes (failed) | write median/p99/slowest ms |\n|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t node = 0; node < e.switches.size() && node < e.truth.size(); ++node) {
    const NodeSwitches& s = e.switches[node];
    if (!s.drainFile && !s.keepsDonors) continue;
    const TruthIndex& truth = e.truth[node];
    long drained404 = 0, drained200 = 0, drained503 = 0, donor200 = 0, donor503 = 0, byHand = 0, false200 = 0,
         false404 = 0;
    for (std::size_t i = 0; i < e.answers.size(); ++i) {
      const AnswerRecord& a = e.answers[i];
      if (a.node != static_cast<int>(node + 1)) continue;
      false200 += j.rulings[i] == Ruling::false200;
      false404 += j.rulings[i] == Ruling::false404;
      if (truth.drainedThroughout(a.window)) {
        drained404 += a.outcome == AnswerKind::drained;
        drained200 += a.outcome == AnswerKind::healthy;
        drained503 += a.outcome == AnswerKind::unhealthy;
      }
      if (truth.provenDesyncedInPrimary(a.window)) {
        donor200 += a.outcome == AnswerKind::healthy;
        donor503 += a.outcome == AnswerKind::unhealthy;
        byHand += truth.desyncedByHandDuring(a.window);
      }
    }
    std::vector<double> ms;
    long failed = 0;
    const std::vector<WriteRecord> none;
    const std::vector<WriteRecord>& writes = node < e.writes.size() ? e.writes[node] : none;
    for (const WriteRecord& w : writes) {
      if (!w.ok) ++failed;
      else ms.push_back(static_cast<double>(w.window.to - w.window.from) / 1e6);
    }
    std::string names;
    if (s.drainFile) names += "drain file";
    if (s.keepsDonors) names += std::string(names.empty() ? "" : ", ") + "donors kept in";
    out << "| " << node + 1 << " | " << names << " | " << drained404 << "/" << drained200 << "/" << drained503 << " | "
        << donor200 << "/" << donor503 << " (" << byHand << ") | " << j.keptInDonor200.at(node) << " | " << false200
        << " | " << false404 << " | "
        << writes.size() << " (" << failed << ") | " << fixed(median(ms)) << "/" << fixed(percentile(ms, 0.99)) << "/"
        << fixed(ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end())) << " |\n";
  }
}

void footprintSection(std::ostringstream& out, const RunDescription& run, const Evidence& e) {
  out << "\n| node | RSS first minute KiB | RSS last minute KiB | RSS max KiB | descriptors max | threads max | "
         "idle heap KiB start/end | idle descriptors start/end | server connections start/end |\n"
         "|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t node = 0; node < e.truth.size(); ++node) {
    std::vector<double> first, last;
    long rssMax = 0, fdMax = 0, threadsMax = 0;
    for (const ResourcePoint& p : e.resources) {
      if (p.node != static_cast<int>(node + 1) || p.residentKb < 0) continue;
      if (p.at < e.trafficFrom + seconds(60)) first.push_back(static_cast<double>(p.residentKb));
      if (p.at > e.trafficTo - seconds(60)) last.push_back(static_cast<double>(p.residentKb));
      rssMax = std::max(rssMax, p.residentKb);
      fdMax = std::max(fdMax, p.descriptors);
      threadsMax = std::max(threadsMax, p.threads);
    }
    const NodeIdle& b = run.idleBefore[node];
    const NodeIdle& a = run.idleAfter[node];
    out << "| " << node + 1 << " | " << fixed(median(first), 0) << " | " << fixed(median(last), 0) << " | " << rssMax
        << " | " << fdMax << " | " << threadsMax << " | " << b.heapKb << "/" << a.heapKb << " | " << b.descriptors
        << "/" << a.descriptors << " | " << b.serverConnections << "/" << a.serverConnections << " |\n";
  }
}

}  // namespace

std::string tableOf(const RunDescription& run, const Evidence& e, const Judgement& j) {
  std::ostringstream out;
  out << "Seed " << run.seed << ", " << fixed(toSeconds(e.trafficTo - e.trafficFrom) / 60.0) << " minutes of traffic, "
      << run.cycles << " cycle(s), " << e.faults.size() << " faults, " << e.answers.size() << " answers, "
      << run.writes << " writes; command: `" << run.command << "`\n";
  answersSection(out, e, j);
  reasonsSection(out, e, j);
  std::vector<double> follow = j.followMs;
  out << "\n| changes of the truth followed | median ms to the first answer that reflects it | p99 ms | slowest ms | "
         "not reflected before the next change |\n|---|---|---|---|---|\n| "
      << follow.size() << " | " << fixed(median(follow)) << " | " << fixed(percentile(follow, 0.99)) << " | "
      << fixed(follow.empty() ? 0 : *std::max_element(follow.begin(), follow.end())) << " | " << j.followMissed << " |\n";
  switchesSection(out, e, j);
  faultsSection(out, e, j);
  footprintSection(out, run, e);
  return out.str();
}

void writePictureData(const std::string& directory, const Evidence& e, const Judgement& j) {
  const auto t = [&](Nanos at) { return fixed(toSeconds(at - e.trafficFrom) / 60.0, 5); };
  {
    // Runs of one truth as segments: node, from, to, colour.
    std::ofstream out(directory + "/truth.dat");
    for (std::size_t node = 0; node < e.truth.size(); ++node) {
      const auto& samples = e.truth[node].samples();
      for (std::size_t i = 0; i < samples.size();) {
        std::size_t end = i;
        while (end + 1 < samples.size() && samples[end + 1].truth == samples[i].truth) ++end;
        if (samples[end].asked.to >= e.trafficFrom && samples[i].asked.from <= e.trafficTo)
          out << node + 1 << " " << t(std::max(samples[i].asked.from, e.trafficFrom)) << " "
              << t(std::min(samples[end].asked.to, e.trafficTo)) << " " << truthColour(samples[i].truth) << "\n";
        i = end + 1;
      }
    }
  }
  {
    // Answers: minute, lane offset by kind, colour; the wrong ones apart.
    std::ofstream out(directory + "/answers.dat");
    std::ofstream marks(directory + "/marks.dat");
    for (std::size_t i = 0; i < e.answers.size(); ++i) {
      const AnswerRecord& a = e.answers[i];
      const double lane = a.node - 0.12 - 0.07 * static_cast<int>(a.kind);
      const int colour = a.outcome == AnswerKind::healthy     ? 0x2CA02C
                         : a.outcome == AnswerKind::unhealthy ? 0xD62728
                         : a.outcome == AnswerKind::drained   ? 0xFF7F0E
                                                           : 0x9467BD;
      out << t(a.window.to) << " " << fixed(lane, 2) << " " << colour << "\n";
      // Marks: 1 false 200 (or 404), 2 unexplained 503, 3 explained 503, 4 malformed with the service up.
      const int mark = j.rulings[i] == Ruling::false200 || j.rulings[i] == Ruling::false404 ? 1
                       : j.rulings[i] == Ruling::unexplained503 ? 2
                       : j.rulings[i] == Ruling::explained503   ? 3
                       : j.rulings[i] == Ruling::wrongForm      ? 4
                                                                  : 0;
      if (mark != 0) marks << t(a.window.to) << " " << fixed(lane, 2) << " " << mark << "\n";
    }
    // One mark of each kind left of the picture, so that gnuplot finds every series it plots.
    for (int mark = 1; mark <= 4; ++mark) marks << "-1 0 " << mark << "\n";
  }
  {
    std::ofstream out(directory + "/faults.dat");
    for (const FaultRecord& f : e.faults) {
      std::vector<int> nodes{f.plan.node};
      if (f.plan.kind == FaultKind::quorumLoss)
        for (const NodeWindow& w : f.unreachable) nodes.push_back(w.node);
      for (int node : nodes)
        out << node << " " << t(f.started) << " " << t(f.ended) << " " << t(f.settled) << " "
            << faultCode(f.plan.kind) << "\n";
    }
  }
  {
    std::ofstream out(directory + "/resources.dat");
    for (std::size_t node = 1; node <= e.truth.size(); ++node) {
      for (const ResourcePoint& p : e.resources) {
        if (p.node != static_cast<int>(node) || p.at < e.trafficFrom || p.at > e.trafficTo) continue;
        out << t(p.at) << " " << (p.residentKb < 0 ? "NaN" : fixed(static_cast<double>(p.residentKb) / 1024.0, 2)) << " "
            << (p.descriptors < 0 ? "NaN" : std::to_string(p.descriptors)) << " "
            << (p.serverConnections < 0 ? "NaN" : std::to_string(p.serverConnections)) << " "
            << (p.abortedClients < 0 ? "NaN" : std::to_string(p.abortedClients + p.abortedConnects)) << "\n";
      }
      out << "\n\n";  // one gnuplot data block per node
    }
  }
  // The witness's writes, each with its span in seconds of traffic, for
  // reading a kept-in donor's answers against them.
  for (std::size_t node = 0; node < e.writes.size(); ++node) {
    if (e.writes[node].empty()) continue;
    std::ofstream out(directory + "/writes-node" + std::to_string(node + 1) + ".dat");
    for (const WriteRecord& w : e.writes[node])
      out << fixed(toSeconds(w.window.from - e.trafficFrom), 3) << " " << fixed(toSeconds(w.window.to - e.trafficFrom), 3)
          << " " << (w.ok ? "ok" : "failed " + w.error) << "\n";
  }
}

}  // namespace vellorin::soak
