// Judges every answer against the ground truth and the faults, explains
// every 503 it can with the server's own evidence, measures how soon answers
// follow a change of the truth, and checks that the service and the servers
// stayed flat: the soak's verdict, with the figures for its table.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "fault_runner.hpp"
#include "resource_watch.hpp"
#include "traffic.hpp"
#include "truth_index.hpp"
#include "wire_events.hpp"
#include "write_witness.hpp"

namespace vellorin::soak {

enum class Ruling {
  right,           // a 200 in a healthy window, a 503 in a not healthy one, or either where the truth is not proven
  false200,        // 200 while the node was proven not healthy or unreachable for the whole window (unless a
                   // donor kept in took a write then), or while its drain file was there throughout
  false404,        // 404 DRAIN with no drain file, or while the node was proven unable to serve
  explained503,    // 503 while proven healthy, with the server's own reason inside the window
  unexplained503,  // 503 while proven healthy, and no reason from the server
  allowedFailure,  // no answer, while the service was killed
  wrongForm,       // neither a well-formed 200 nor 503 (nor 404 DRAIN, with a drain file), with the service running
};

// The operator's switches one node's service runs with.
struct NodeSwitches {
  bool drainFile = false;     // VELLORIN_DRAIN_FILE
  bool keepsDonors = false;   // VELLORIN_AVAILABLE_WHEN_DONOR=1
};

struct Evidence {
  std::vector<TruthIndex> truth;                // per node
  std::vector<FaultRecord> faults;
  std::vector<AnswerRecord> answers;
  std::vector<std::vector<WireEvent>> wire;     // per node
  std::vector<ResourcePoint> resources;
  Nanos trafficFrom = 0, trafficTo = 0;
  std::vector<NodeSwitches> switches;           // per node; a node left out has neither
  std::vector<std::vector<WriteRecord>> writes; // per node: its write witness's writes, empty without one
};

struct NodeIdle {
  long descriptors = -1, threads = -1, serverConnections = -1, heapKb = -1;
};

struct AbortRise {
  int node;
  Window between;     // the two samples the counter rose between
  long clients, connects;
  int fault = -1;     // index of the fault it falls in, or -1
};

struct Judgement {
  std::vector<Ruling> rulings;               // one per answer
  std::vector<int> explainedBy;                // per answer: the wire event (index in its node's list) that explains it, or -1
  std::vector<std::array<long, 3>> provenWindows;  // per node: answers in proven healthy, proven not healthy, unproven windows
  std::vector<long> keptInDonor200;            // per node: 200s in proven not-healthy windows, right only because the
                                               // node was a donor kept in that took a write promptly then
  std::vector<double> followMs;                // per truth change: ms to the first answer that reflects it (a
                                               // kept-in donor's window is none: either answer is right there)
  long followMissed = 0;                       // changes no answer reflected before the next change
  std::vector<AbortRise> abortRises;
  std::vector<std::string> failures;           // why the soak fails; empty when it passes
};

// `idleBefore`/`idleAfter` are each node's figures with no request in flight
// before the traffic started and after it stopped.
Judgement judge(const Evidence& evidence, const std::vector<NodeIdle>& idleBefore,
                const std::vector<NodeIdle>& idleAfter);

}  // namespace vellorin::soak
