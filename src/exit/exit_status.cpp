#include "exit/exit_status.hpp"

namespace vellorin {

ExitStatus exitStatusOf(NodeStanding standing) {
  switch (standing) {
    case NodeStanding::inPool:
      return exitOk;
    case NodeStanding::outOnPurpose:
      return exitWarning;
    case NodeStanding::fault:
      return exitCritical;
    case NodeStanding::notJudged:
      break;
  }
  return exitUnknown;
}

ExitStatus exitStatusOfAnswer(const Outcome<unsigned>& httpStatus) {
  if (httpStatus && *httpStatus == 200u) return exitOk;
  if (httpStatus && *httpStatus == 404u) return exitWarning;
  return exitCritical;
}

int healthcheckExitStatus(ExitStatus status) { return status == exitOk ? 0 : 1; }

std::string exitStatusHelp() {
  return R"(exit status:
  0  OK        the service would answer (with --service: answered) 200
  1  WARNING   it would answer (answered) 404: the node is drained; or it
               would answer 503 for a node out on purpose or on its way
               back (Donor/Desynced, Joining, Joined in a Primary
               component; its server rejecting queries; read-only, for
               /write; its receive queue above VELLORIN_MAX_RECV_QUEUE);
               with --healthcheck: anything but 200, no answer, the
               timeout
  2  CRITICAL  it would answer (answered) 503 for a fault, or anything
               else, or nothing answered
  3  UNKNOWN   bad usage, a setting the service would refuse, a database
               library that refuses the connection's settings, or the
               timeout: the first line on standard output says which
)";
}

}  // namespace vellorin
