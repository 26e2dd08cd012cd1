// A TCP port on 127.0.0.1 forwarded to a Unix socket by socat, so that a
// load balancer's data connections reach a test node that listens on its
// socket alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace vellorin::testing {

class TcpForwarder {
 public:
  // Starts socat and returns once the port accepts connections; throws if it does not within 10 seconds.
  TcpForwarder(unsigned short port, const std::string& socketPath);
  ~TcpForwarder();  // kills socat; connections it forwards end with it
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

 private:
  void stop();
  pid_t pid_ = -1;
};

}  // namespace vellorin::testing
