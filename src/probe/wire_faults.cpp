#include "probe/wire_faults.hpp"

#include <errmsg.h>

#include "log/log.hpp"

// Headers older than Connector/C 3.3 lack some of these codes; a newer
// library at run time still reports them, by these numbers.
#ifndef CR_PLUGIN_NOT_ALLOWED
#define CR_PLUGIN_NOT_ALLOWED 5010
#endif
#ifndef CR_ERR_NET_READ
#define CR_ERR_NET_READ 5013
#endif
#ifndef CR_ERR_NET_WRITE
#define CR_ERR_NET_WRITE 5014
#endif
#ifndef CR_ERR_NET_UNCOMPRESS
#define CR_ERR_NET_UNCOMPRESS 5015
#endif

namespace vellorin {

bool isWireFault(unsigned int errorCode) {
  switch (errorCode) {
    case CR_SERVER_GONE_ERROR:     // a write failed
    case CR_SERVER_LOST:           // a read failed, ended early or timed out
    case CR_VERSION_ERROR:         // the greeting speaks another protocol
    case CR_SERVER_HANDSHAKE_ERR:  // the greeting is malformed
    case CR_NET_PACKET_TOO_LARGE:
    case CR_MALFORMED_PACKET:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_ERR_NET_UNCOMPRESS:
    case CR_AUTH_PLUGIN_CANNOT_LOAD:  // the server asked for a method we cannot speak
    case CR_PLUGIN_NOT_ALLOWED:       // ... or refuse to speak
      return true;
    default:
      return false;
  }
}

void reportWireFault(MYSQL* mysql) {
  if (isWireFault(mysql_errno(mysql))) logDatabaseDiagnostic(mysql_error(mysql));
}

}  // namespace vellorin
