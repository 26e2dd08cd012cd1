#pragma once

#include <boost/asio/awaitable.hpp>

#include "loop/unique_fd.hpp"
#include "outcome/outcome.hpp"
#include "probe/galera_check.hpp"

namespace vellorin {

inline constexpr unsigned short servicePort = 9200;

// Listens on every local address: one dual-stack IPv6 socket, or IPv4 alone
// where the machine has no IPv6. On failure, the text names the operation,
// the address and the system's reason.
Outcome<UniqueFd> openListener(unsigned short port);

// Accepts clients for ever, each served on a coroutine of its own; an
// exception that escapes a client's coroutine is logged and ends that client
// alone. Failures that pass (out of descriptors or memory, an aborted
// connection) are retried after a growing pause, or at once when closing a
// waiting client made room; only a failure that cannot pass ends the loop,
// and is returned.
boost::asio::awaitable<Failure> acceptClients(const UniqueFd& listener, const ConnectionSettings& settings);

}  // namespace vellorin
