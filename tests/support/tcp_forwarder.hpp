// A TCP port on 127.0.0.1 forwarded to a Unix socket by socat, so that a
// load balancer's data connections reach a test node that listens on its
// socket alone.
#pragma once

#include <string>

#include "child_process.hpp"

namespace vellorin::testing {

class TcpForwarder {
 public:
  // Starts socat and returns once the port accepts connections; throws if it does not within 10 seconds.
  TcpForwarder(unsigned short port, const std::string& socketPath);
  // Stops socat (SIGTERM); each connection it forwards has a socat child of
  // its own, which ends when either of its peers closes.
  ~TcpForwarder() = default;
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

 private:
  ChildProcess socat_;
};

}  // namespace vellorin::testing
