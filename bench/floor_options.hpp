#pragma once

#include <mysql.h>

namespace bench {

// The service's connection options, as src/probe/mysql_connection.cpp
// (applyOptions) sets them with its default time limits: same transport,
// nonblocking calls, limits, refused features and connection attributes, so
// the library and the server do the same work for the floor as for the service.
inline bool applyFloorOptions(MYSQL* mysql) {
  const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  const unsigned int oneSecond = 1;
  const my_bool off = 0;
  const unsigned int localInfileOff = 0;
  return mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) == 0 &&
         mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
         mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &oneSecond) == 0 &&
         mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &oneSecond) == 0 &&
         mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &oneSecond) == 0 &&
         mysql_options(mysql, MYSQL_OPT_RECONNECT, &off) == 0 &&
         mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &off) == 0 &&
         mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfileOff) == 0 &&
         mysql_options(mysql, MARIADB_OPT_RESTRICTED_AUTH, "mysql_native_password,caching_sha2_password,client_ed25519") == 0 &&
         mysql_optionsv(mysql, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "vellorin") == 0;
}

}  // namespace bench
