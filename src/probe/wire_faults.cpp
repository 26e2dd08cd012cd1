#include "probe/wire_faults.hpp"

#include "log/log.hpp"
#include "probe/client_error_codes.hpp"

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
