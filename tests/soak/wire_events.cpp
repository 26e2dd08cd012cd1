#include "wire_events.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace vellorin::soak {

namespace {

WireReason reasonOf(const std::string& kind, std::istringstream& rest) {
  if (kind == "rows") {
    std::string cluster, local, ready;
    rest >> cluster >> local >> ready;
    return local == "-" && cluster != "-" && ready != "-" ? WireReason::stateLeftOut : WireReason::unhealthyRows;
  }
  if (kind == "err") {
    int code = 0;
    rest >> code;
    return code == 1040 ? WireReason::tooManyConnections : WireReason::otherError;
  }
  if (kind == "connect-failed") {
    int error = 0;
    rest >> error;
    return error == ENOENT ? WireReason::socketMissing : WireReason::connectFailed;
  }
  if (kind == "lost") return WireReason::connectionLost;
  return WireReason::serverSilent;  // "abandoned"
}

}  // namespace

const char* wireReasonName(WireReason reason) {
  switch (reason) {
    case WireReason::stateLeftOut: return "state row left out";
    case WireReason::unhealthyRows: return "server said not healthy";
    case WireReason::tooManyConnections: return "login refused: 1040 too many connections";
    case WireReason::otherError: return "other ERR packet";
    case WireReason::socketMissing: return "socket missing (ENOENT)";
    case WireReason::connectFailed: return "connect refused or queue full";
    case WireReason::connectionLost: return "server closed the connection";
    case WireReason::serverSilent: return "server silent past the 1 s limit";
  }
  return "?";
}

std::vector<WireEvent> readWireEvents(const std::string& path) {
  std::vector<WireEvent> events;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    WireEvent event{};
    std::string kind;
    if (!(fields >> event.at >> event.pid >> kind)) continue;
    // The HTTP side's and the event loop's lines: no reason the server gave.
    if (kind == "unanswered" || kind == "epoll-failed") continue;
    event.reason = reasonOf(kind, fields);
    event.line = line;
    events.push_back(std::move(event));
  }
  std::sort(events.begin(), events.end(), [](const WireEvent& a, const WireEvent& b) { return a.at < b.at; });
  return events;
}

}  // namespace vellorin::soak
