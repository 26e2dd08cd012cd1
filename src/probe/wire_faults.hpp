#pragma once

#include <mysql.h>

namespace vellorin {

// Whether a client error code means the conversation with the server broke:
// a read or write failed or timed out, a packet was malformed or out of
// order, or the server asked for an authentication method we refuse.
// A missing socket, a refused login or a query the server rejected are
// ordinary answers, not diagnostics.
bool isWireFault(unsigned int errorCode);

// Writes a "[mysql] " diagnostic line for the handle's last error when it is a wire fault.
void reportWireFault(MYSQL* mysql);

}  // namespace vellorin
